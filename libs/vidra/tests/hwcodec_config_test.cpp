// Reading, writing, storing and caching the hardware-codec configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <limits>
#include <thread>
#include <toml++/toml.h>

#include "vidra/common/hwcodec.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/paths.hpp"
#include "vyx_test/log_capture.hpp"
#include "vyx_test/test_home.hpp"

namespace vidra {
namespace {

// Fills CodecInfo by position, with mc_name left empty. Expected values built here therefore match
// parsed ones, because the reader drops mc_name. A test that needs the field sets it afterwards.
CodecInfo entry(std::string name, CodecFormat f, int32_t priority, HwDeviceType d) {
  return CodecInfo{std::move(name), std::nullopt, f, priority, d};
}

// Objects and arrays may stand for the same structs. Array elements go by position: signature,
// ram_encode, ram_decode for the configuration, and name, format, priority, hwdevice for an entry.
// mc_name has no position.
TEST(HwcodecParse, ReadableForms) {
  const auto vt = entry("h264_videotoolbox", CodecFormat::H264, 0, HwDeviceType::VideoToolbox);
  struct Case {
    const char* what;
    std::string text;
    HwCodecConfig want;
  };
  // Whatever a text leaves out keeps its default: " [5]\n" gives signature 5 and two empty lists,
  // and the white space around it does not matter.
  const Case cases[] = {
      {"empty object", "{}", {}},
      {"empty array", "[]", {}},
      {"array with the signature only", " [5]\n", {5, {}, {}}},
      {"members in another order",
       R"({"ram_decode":[{"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX","priority":0,"format":"H264","name":"h264_videotoolbox"}],"signature":9})",
       {9, {}, {vt}}},
      {"extra members, mc_name among them, are dropped",
       R"({"x":{"deep":[1,{"y":null}]},"ram_encode":[{"name":"h264_videotoolbox","mc_name":"m","format":"H264","priority":0,"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX","z":1}]})",
       {0, {vt}, {}}},
      {"enum names as objects with a null member",
       R"({"ram_encode":[["vp9",{"VP9":null},-3,{"AV_HWDEVICE_TYPE_VULKAN":null}]]})",
       {0, {entry("vp9", CodecFormat::VP9, -3, HwDeviceType::Vulkan)}, {}}},
      {"signature at the top of u64, priority at both ends of i32",
       R"([18446744073709551615,[["a","AV1",2147483647,"AV_HWDEVICE_TYPE_NONE"]],[["b","H265",-2147483648,"AV_HWDEVICE_TYPE_CUDA"]]])",
       {std::numeric_limits<uint64_t>::max(),
        {entry("a", CodecFormat::AV1, 2147483647, HwDeviceType::None)},
        {entry("b", CodecFormat::H265, -2147483648, HwDeviceType::Cuda)}}},
      {"escaped name", R"({"ram_encode":[["a\"\u00e9","VP8",1,"AV_HWDEVICE_TYPE_QSV"]]})",
       {0, {entry("a\"\xc3\xa9", CodecFormat::VP8, 1, HwDeviceType::Qsv)}, {}}},
  };
  for (const auto& c : cases) {
    auto got = parse_hwcodec_config(c.text);
    // Must stop the test here: the next line dereferences the result, which is undefined when it
    // holds an error.
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

// Each of these makes the whole text unreadable.
const char* const kUnreadable[][2] = {
    {"empty text", ""},
    {"not JSON", "hello"},
    {"JSON followed by more than white space", "{} x"},
    {"a string", "\"{}\""},
    {"negative signature", R"({"signature":-1})"},
    {"fractional signature", R"({"signature":1.0})"},
    {"signature with an exponent", R"({"signature":1e3})"},
    {"signature beyond u64", R"({"signature":18446744073709551616})"},
    {"signature named twice", R"({"signature":1,"signature":1})"},
    {"null list", R"({"ram_encode":null})"},
    {"four-element configuration array", "[1,[],[],[]]"},
    {"entry without hwdevice", R"({"ram_encode":[{"name":"a","format":"H264","priority":0}]})"},
    {"entry with a repeated name",
     R"({"ram_encode":[{"name":"a","name":"b","format":"H264","priority":0,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})"},
    {"format in lower case", R"({"ram_encode":[["a","h264",0,"AV_HWDEVICE_TYPE_NONE"]]})"},
    {"unknown device", R"({"ram_encode":[["a","H264",0,"AV_HWDEVICE_TYPE_METAL"]]})"},
    {"priority one above i32", R"({"ram_encode":[["a","H264",2147483648,"AV_HWDEVICE_TYPE_NONE"]]})"},
    {"priority one below i32", R"({"ram_encode":[["a","H264",-2147483649,"AV_HWDEVICE_TYPE_NONE"]]})"},
    {"three-element entry", R"({"ram_encode":[["a","H264",0]]})"},
    {"five-element entry", R"({"ram_encode":[["a","H264",0,"AV_HWDEVICE_TYPE_NONE",1]]})"},
    {"name not a string", R"({"ram_encode":[[1,"H264",0,"AV_HWDEVICE_TYPE_NONE"]]})"},
    {"enum object with a non-null value", R"({"ram_encode":[["a",{"H264":1},0,"AV_HWDEVICE_TYPE_NONE"]]})"},
    {"enum object with two members", R"({"ram_encode":[["a",{"H264":null,"VP8":null},0,"AV_HWDEVICE_TYPE_NONE"]]})"},
    {"enum as a number", R"({"ram_encode":[["a",0,0,"AV_HWDEVICE_TYPE_NONE"]]})"},
    {"unclosed object", R"({"signature":1)"},
};

// Each text is tried twice, once on the parser alone and once through hwcodec_config_set, which
// has to turn the parse error into a default configuration.
TEST(HwcodecParse, UnreadableTextsBecomeTheDefaultWhenSet) {
  vyx_test::TestHome home;
  for (const auto& [what, text] : kUnreadable) {
    EXPECT_FALSE(parse_hwcodec_config(text).has_value()) << what;
    // Without this step the cache would still hold the default left by the previous text, and a
    // set that merely ignored unreadable input would pass from the second round on.
    hwcodec_config_set(R"({"signature":77})");  // something else first
    hwcodec_config_set(text);
    // The getter returns an optional, so an empty cache would fail here too: unreadable text has
    // to store a default configuration, not clear what was there.
    EXPECT_EQ(hwcodec_config_get(), HwCodecConfig{}) << what;
  }
  EXPECT_TRUE(hwcodec_config_ready());
}

// The reader is the JSON core's: its error texts are the ones every reader
// of the system gives.
TEST(HwcodecParse, ErrorsAreTheJsonCoresTexts) {
  // The texts are compared whole, so a change of wording fails as well. The length error speaks of
  // 4 elements although CodecInfo has five fields, since mc_name is not counted. 2147483648 is the
  // first integer above the i32 range.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"signature":1,"signature":1})", "duplicate field `signature`"},
      {R"({"ram_encode":[{"name":"a","format":"H264","priority":0}]})", "missing field `hwdevice`"},
      {R"({"ram_encode":[["a","h264",0,"AV_HWDEVICE_TYPE_NONE"]]})",
       "unknown variant `h264`, expected one of `H264`, `H265`, `VP8`, `VP9`, `AV1`"},
      {R"({"ram_encode":[["a","H264",2147483648,"AV_HWDEVICE_TYPE_NONE"]]})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"ram_encode":[["a","H264",0]]})", "invalid length 3, expected struct CodecInfo with 4 elements"},
      {R"({"signature":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"ram_decode":null})", "invalid type: unit value, expected a sequence"},
  };
  for (const auto& [text, want] : cases) {
    auto got = parse_hwcodec_config(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error(), want) << text;
  }
}

// Chosen to reach the awkward spots of every writer: a negative priority, a list with two entries
// beside an empty one, and a name with a quote and a backslash. That name is five characters in
// memory and seven between its quotes in JSON, as both characters get a backslash.
HwCodecConfig sample() {
  HwCodecConfig c;
  c.signature = 42;
  c.ram_encode = {entry("h264_vt", CodecFormat::H264, -1, HwDeviceType::VideoToolbox),
                  entry("q\"s\\v", CodecFormat::AV1, 7, HwDeviceType::Qsv)};
  return c;
}

TEST(HwcodecWrite, CompactForm) {
  EXPECT_EQ(hwcodec_config_to_json({}), R"({"signature":0,"ram_encode":[],"ram_decode":[]})");
  EXPECT_EQ(hwcodec_config_to_json(sample()),
            R"({"signature":42,"ram_encode":[{"name":"h264_vt","format":"H264","priority":-1,)"
            R"("hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"},{"name":"q\"s\\v","format":"AV1","priority":7,)"
            R"("hwdevice":"AV_HWDEVICE_TYPE_QSV"}],"ram_decode":[]})");
  // What is written reads back to the same configuration.
  EXPECT_EQ(parse_hwcodec_config(hwcodec_config_to_json(sample())), sample());
}

// Indents by two spaces a level, keeps an empty list on one line and ends without a newline. The
// stored file embeds exactly this text, so a change here changes the file too.
TEST(HwcodecWrite, PrettyForm) {
  EXPECT_EQ(hwcodec_config_to_pretty_json({}),
            "{\n  \"signature\": 0,\n  \"ram_encode\": [],\n  \"ram_decode\": []\n}");
  EXPECT_EQ(hwcodec_config_to_pretty_json(sample()),
            "{\n"
            "  \"signature\": 42,\n"
            "  \"ram_encode\": [\n"
            "    {\n"
            "      \"name\": \"h264_vt\",\n"
            "      \"format\": \"H264\",\n"
            "      \"priority\": -1,\n"
            "      \"hwdevice\": \"AV_HWDEVICE_TYPE_VIDEOTOOLBOX\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"q\\\"s\\\\v\",\n"
            "      \"format\": \"AV1\",\n"
            "      \"priority\": 7,\n"
            "      \"hwdevice\": \"AV_HWDEVICE_TYPE_QSV\"\n"
            "    }\n"
            "  ],\n"
            "  \"ram_decode\": []\n"
            "}");
  EXPECT_EQ(parse_hwcodec_config(hwcodec_config_to_pretty_json(sample())), sample());
}

TEST(HwcodecWrite, DebugText) {
  auto c = sample();
  // The newline shows that text inside Some(...) is escaped as well; the second entry keeps its
  // empty mc_name and covers None.
  c.ram_encode[0].mc_name = "mc\n";
  EXPECT_EQ(hwcodec_config_debug_text(c),
            "HwCodecConfig { signature: 42, ram_encode: [CodecInfo { name: \"h264_vt\", mc_name: Some(\"mc\\n\"), "
            "format: H264, priority: -1, hwdevice: AV_HWDEVICE_TYPE_VIDEOTOOLBOX }, CodecInfo { name: "
            "\"q\\\"s\\\\v\", mc_name: None, format: AV1, priority: 7, hwdevice: AV_HWDEVICE_TYPE_QSV }], "
            "ram_decode: [] }");
}

// Needs a cache that nothing has filled yet, as the first expectations want no configuration and
// no ready flag.
TEST(HwcodecStore, SetLogsStoresCachesAndGetCopies) {
  vyx_test::TestHome home;
  vyx_test::LogCapture cap;
  const auto path = vyx_common::settings_file_path("_hwcodec");
  // create_directories returns true only when it made a directory, so this also proves that the
  // settings directory was not there before.
  ASSERT_TRUE(std::filesystem::create_directories(path.parent_path()));
  // A file of an earlier run is never read.
  { std::ofstream(path) << "config = '{\"signature\":5}'\n"; }
  // The file just written holds a readable signature of 5; a getter that fell back to the disk
  // would return it here.
  EXPECT_FALSE(hwcodec_config_get().has_value());
  EXPECT_FALSE(hwcodec_config_ready());

  hwcodec_config_set(hwcodec_config_to_json(sample()));
  EXPECT_EQ(hwcodec_config_get(), sample());
  auto lines = cap.lines();
  // Guards the indexing below, and shows that a successful store adds no line of its own.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].target, "vidra::common::hwcodec");
  EXPECT_EQ(lines[0].level, vyx_common::log::Level::Info);
  EXPECT_EQ(lines[0].message, "set hwcodec config");
  EXPECT_EQ(lines[1].level, vyx_common::log::Level::Debug);
  EXPECT_EQ(lines[1].message, hwcodec_config_debug_text(sample()));

  // The file holds one key whose text is the pretty form.
  const std::string file = vyx_test::read_file(path);
  // In a TOML ''' string the newline right after the opening quotes is not part of the value and
  // backslashes stay as they are, so the JSON goes in unescaped.
  EXPECT_EQ(file,
            "config = '''\n"
            + hwcodec_config_to_pretty_json(sample()) + "'''\n");
  auto table = toml::parse(file);
  EXPECT_EQ(table["config"].value<std::string>(), hwcodec_config_to_pretty_json(sample()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits from st_mode. What remains must be read and write for the
  // owner alone; 0644 would fail.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second set replaces the first completely.
  hwcodec_config_set(R"({"ram_decode":[["d","VP8",1,"AV_HWDEVICE_TYPE_DRM"]]})");
  // Signature 0 and an empty ram_encode are expected because the new text names neither; a merge
  // would have kept 42 and the two encode entries.
  HwCodecConfig second;
  second.ram_decode = {entry("d", CodecFormat::VP8, 1, HwDeviceType::Drm)};
  EXPECT_EQ(hwcodec_config_get(), second);
}

TEST(HwcodecStore, SetWhileTheDirectoryCannotBeWrittenIsStillReturned) {
  vyx_test::TestHome home;
  // The settings directory's place is taken by a file.
  const auto dir = vyx_common::settings_file_path("_hwcodec").parent_path();
  // The parent has to exist, or the file that blocks the directory could not be created and the
  // store would not fail.
  std::filesystem::create_directories(dir.parent_path());
  { std::ofstream(dir) << "x"; }
  vyx_test::LogCapture cap;
  hwcodec_config_set("[3]");
  EXPECT_EQ(cap.count_prefix("Failed to store _hwcodec config: "), 1u);
  // The failed store costs one log line but not the configuration: "[3]" is cached with signature
  // 3.
  ASSERT_TRUE(hwcodec_config_get().has_value());
  EXPECT_EQ(hwcodec_config_get()->signature, 3u);
}

// The flag and the configuration are one value: a reader that sees the flag
// always finds a configuration.
TEST(HwcodecStore, ReadyFlagNeverAheadOfTheCache) {
  vyx_test::TestHome home;
  std::atomic<bool> stop{false};
  std::atomic<int> empty_after_ready{0};
  std::thread reader([&] {
    while (!stop) {
      // The flag has to be asked first. The other way round, a set between the two calls would
      // count as an error although nothing was wrong.
      if (hwcodec_config_ready() && !hwcodec_config_get()) ++empty_after_ready;
    }
  });
  // Sets "[0]" to "[49]", each a configuration with a signature only, while the reader keeps
  // polling.
  for (int i = 0; i < 50; ++i) hwcodec_config_set("[" + std::to_string(i) + "]");
  // Has to come before the join, since the reader loops until it sees this.
  stop = true;
  reader.join();
  EXPECT_EQ(empty_after_ready, 0);
  EXPECT_EQ(hwcodec_config_get()->signature, 49u);
}

}  // namespace
}  // namespace vidra
