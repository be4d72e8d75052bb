// A console reporter that also keeps every run, so a benchmark program can
// print ratios of figures measured in the same run after the table.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench_figures {

// With repetitions, each value is the median of the repetitions' values.
struct Figure {
  double real_ns = 0;  // per iteration
  std::map<std::string, double> counters;
  double counter(const std::string& name) const {
    auto it = counters.find(name);
    return it == counters.end() ? 0 : it->second;
  }
};

class FiguresReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      auto& samples = samples_[name];
      samples.real_ns.push_back(run.GetAdjustedRealTime());
      for (const auto& [counter_name, counter] : run.counters) samples.counters[counter_name].push_back(counter.value);
      Figure& f = figures_[name];
      f.real_ns = median(samples.real_ns);
      for (const auto& [counter_name, values] : samples.counters) f.counters[counter_name] = median(values);
    }
  }
  // The run of that name, else the first whose name starts with it, or
  // nullptr.
  const Figure* find(const std::string& prefix) const {
    if (auto it = figures_.find(prefix); it != figures_.end()) return &it->second;
    for (const auto& [name, f] : figures_)
      if (name.rfind(prefix, 0) == 0) return &f;
    return nullptr;
  }

  // A counter of a run, 0 when either is missing.
  double counter(const std::string& run, const std::string& name) const {
    const Figure* f = find(run);
    return f ? f->counter(name) : 0.0;
  }
  double real_ns(const std::string& run) const {
    const Figure* f = find(run);
    return f ? f->real_ns : 0.0;
  }

 private:
  struct Samples {
    std::vector<double> real_ns;
    std::map<std::string, std::vector<double>> counters;
  };
  static double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  }
  std::map<std::string, Samples> samples_;
  std::map<std::string, Figure> figures_;
};

// One line of the closing table: a / b against its goal.
inline void print_ratio(const char* what, double a, double b, const char* goal) {
  if (a <= 0 || b <= 0) {
    std::printf("%-58s  (not measured)\n", what);
    return;
  }
  std::printf("%-58s  %6.2f   goal %s\n", what, a / b, goal);
}

}  // namespace bench_figures
