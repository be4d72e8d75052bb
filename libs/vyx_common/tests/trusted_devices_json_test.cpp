#include "vyx_common/trusted_devices.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace vyx_common;

TEST(TrustedDevicesJson, CompactArrayOfObjects) {
  EXPECT_EQ(trusted_devices_to_json({}), "[]");
  std::vector<TrustedDevice> list = {{{0, 7, 255}, -5, "1\"2", "a\\b\n\x01", "\xc3\xa9"}, {{}, 12, "", "", ""}};
  EXPECT_EQ(trusted_devices_to_json(list),
            "[{\"hwid\":[0,7,255],\"time\":-5,\"id\":\"1\\\"2\",\"name\":\"a\\\\b\\n\\u0001\",\"platform\":\"\xc3\xa9\"},"
            "{\"hwid\":[],\"time\":12,\"id\":\"\",\"name\":\"\",\"platform\":\"\"}]");
  EXPECT_EQ(trusted_devices_from_json(trusted_devices_to_json(list)), list);
}

TEST(TrustedDevicesJson, TolerantReader) {
  TrustedDevice want{{1, 2}, 5, "i", "n", "p"};
  // Accepted forms, each read as `want`.
  for (std::string text : {
           R"([{"hwid":[1,2],"time":5,"id":"i","name":"n","platform":"p"}])",
           R"( [ {"platform":"p","extra":{"x":[1,{"y":null}]},"name":"n","id":"i","time":5,"hwid":[1,2]} ] )",
           R"([[[1,2],5,"i","n","p"]])",
           "[{\"hwid\":\"\\u0001\\u0002\",\"time\":5,\"id\":\"i\",\"name\":\"n\",\"platform\":\"p\"}]\r\n\t",
       }) {
    auto got = trusted_devices_from_json(text);
    ASSERT_TRUE(got) << text;
    ASSERT_EQ(got->size(), 1u) << text;
    EXPECT_EQ((*got)[0], want) << text;
  }
  auto big = trusted_devices_from_json(R"([[[],-9223372036854775808,"","",""],[[],9223372036854775807,"","",""]])");
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)[0].time, std::numeric_limits<int64_t>::min());
  EXPECT_EQ((*big)[1].time, std::numeric_limits<int64_t>::max());
  // Rejected texts.
  for (std::string text : {
           R"({})",
           R"([{"hwid":[1],"time":5,"id":"i","name":"n"}])",
           R"([{"hwid":[1],"time":5,"id":"i","name":"n","platform":"p","id":"j"}])",
           R"([[[1],5,"i","n"]])",
           R"([[[1],5,"i","n","p","x"]])",
           R"([[[256],5,"i","n","p"]])",
           R"([[[-1],5,"i","n","p"]])",
           R"([[[1.0],5,"i","n","p"]])",
           R"([[[1],5.0,"i","n","p"]])",
           R"([[[1],1e3,"i","n","p"]])",
           R"([[[1],9223372036854775808,"i","n","p"]])",
           R"([[[1],"5","i","n","p"]])",
           R"([[[1],5,7,"n","p"]])",
           R"([[[1],5,"i","n","p"]] x)",
           R"([[[1],5,"i","n","p"]],)",
           R"([[[1],5,"i","n","p"])",
           R"([5])",
           "",
       }) {
    EXPECT_FALSE(trusted_devices_from_json(text)) << text;
  }
  // Nesting is bounded.
  std::string deep = R"([{"hwid":[],"time":1,"id":"","name":"","platform":"","x":)" + std::string(200, '[') +
                     std::string(200, ']') + "}]";
  EXPECT_FALSE(trusted_devices_from_json(deep));
}

