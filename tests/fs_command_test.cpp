/*
 * Pins down the JSON text of the FS file commands: what is written, what is accepted on reading,
 * and the wording of the refusals. Reading goes two ways, straight from the text through read_text
 * and from a buffered value through read_buffered, and both end in show, so a success and an error
 * compare as plain strings. sample gives one value per variant index, which the round trip test
 * writes, rearranges into the other accepted layouts and reads back. The last tests cover the
 * nesting limit, the sharing of block bytes between copies and the lookup of variant names.
 */
#include "ipc/messages/fs_command.hpp"

#include <gtest/gtest.h>

namespace json = vyx_common::json;
using namespace corvane::ipc::messages;
using namespace corvane::ipc::messages::fs_job;

namespace {

// The compact text doubles as the common form for comparisons: two inputs that differ only in
// field order or in unknown fields end up as the same string.
std::string write(const FS& v) {
  std::string out;
  json::Writer w(out);
  write_fs(v, w);
  return out;
}

// A value that was read is written again rather than echoed, so the result shows what was
// understood, not what was sent. A written FS starts with "{", so it cannot be mistaken for the
// "error: " form.
std::string show(const json::Result<FS>& r) { return r ? write(*r) : "error: " + r.error().message; }

// The FS value as the whole text.
std::string read_text(std::string_view text) {
  json::TextReader r(text);
  auto v = read_data_fs_from_json(r);
  if (v) {
    // The end of the text is checked only after a successful read. A failed read stops part way,
    // and its own message is the one the cases compare.
    if (auto s = r.finish(); !s) return "error: " + s.error().message;
  }
  return show(v);
}

// The FS value inside a Data::FS message whose "c" comes before its "t", so
// that all of it is read from a buffered value.
constexpr std::string_view kDataNames[] = {"FS"};
// Newtype because the content of this one variant is a single value, the FS itself, and not a set
// of named fields.
constexpr json::VariantKind kDataKinds[] = {json::VariantKind::Newtype};
constexpr json::EnumInfo kData{"Data", kDataNames, kDataKinds};

// Wraps the FS text as it is, without checking it, so a syntax error inside it reaches the reader
// too. For the input [0,{}] the whole text is {"c":[0,{}],"t":"FS"}: when "c" arrives the variant
// is not known yet, so the content has to be held until "t" is read.
std::string read_buffered(std::string_view fs) {
  std::string text = "{\"c\":" + std::string(fs) + ",\"t\":\"FS\"}";
  json::TextReader r(text);
  // The first callback reads the content. The second returns "absent", a message that no case
  // expects, so a run that ends there fails its comparison.
  auto v = json::read_enum<FS>(
      r, kData,
      [](std::size_t, auto& s) -> json::Result<FS> {
        // Guards the purpose of this helper. If the content were read straight from the text, both
        // modes would take the same path and their differences would go untested.
        EXPECT_TRUE(s.buffered());
        return read_fs(s);
      },
      [](std::size_t) -> json::Result<FS> { return std::unexpected(json::Error{"absent"}); });
  if (v) {
    if (auto s = r.finish(); !s) return "error: " + s.error().message;
  }
  return show(v);
}

// The case numbers have to follow the order of the variants in FS, which the round trip test
// asserts through index(). The default serves index 17; if a variant were added, index 18 would
// land there as well and fail that assertion.
FS sample(std::size_t i) {
  switch (i) {
    case 0: return ReadEmptyDirs{"/home/a b", true};
    case 1: return ReadDir{"", false};
    case 2: return RemoveDir{"/tmp/x", -5, true};
    case 3: return RemoveFile{"/tmp/f", 1, 2};
    case 4: return CreateDir{"/tmp/\xC3\xA9", 7};
    // Chosen for the awkward values: an empty-sized file whose name holds a quote, a line feed, a
    // control byte and a two-byte UTF-8 character, the largest u64 as the total size, and a
    // negative conn_id.
    case 5: return NewWrite{"/tmp/", 3, 0, {{"x", 12}, {"a\"b\nc\x01\xC3\xA9", 0}}, true, 18446744073709551615u, -1};
    // The lowest i32, written as a subtraction because 2147483648 by itself does not fit a 32-bit
    // int.
    case 6: return CancelWrite{-2147483647 - 1};
    case 7: return WriteBlock{1, 0, json::SharedBytes(json::Bytes{1, 2, 255}), false};
    // 255 is among the bytes so that treating them as signed would show up as -1 in the text.
    case 8: return WriteDone{8, 9};
    case 9: return WriteError{1, 2, "disk full"};
    // The largest u32. One more, 4294967296, is refused in the edge cases below.
    case 10: return WriteOffset{1, 2, 4294967295u};
    case 11: return CheckDigest{1, 2, 1000, 1700000000, true, false};
    case 12: return SendConfirm{{8, 1}};
    case 13: return Rename{4, "/a", "b"};
    case 14: return ReadFile{"/r", 1, 2, true, 3, false};
    case 15: return CancelRead{5, 6};
    case 16: return SendConfirmForRead{1, 2, true, 4294967295u, 3};
    default: return ReadAllFiles{"/all", 1, false, 2};
  }
}

}  // namespace

TEST(FsCommand, WritesTheCompactFormInDeclarationOrder) {
  EXPECT_EQ(write(CancelWrite{7}), R"({"t":"CancelWrite","c":{"id":7}})");
  // Block data is written as an array of numbers, not as a string, although reading takes both.
  EXPECT_EQ(write(WriteBlock{1, 0, json::SharedBytes(json::Bytes{1, 2, 255}), false}),
            R"({"t":"WriteBlock","c":{"id":1,"file_num":0,"data":[1,2,255],"compressed":false}})");
  // An entry of "files" is a two-element array of name and size, without field names.
  EXPECT_EQ(write(NewWrite{"/tmp/", 3, 0, {{"x", 12}, {"y", 0}}, true, 12, -1}),
            R"({"t":"NewWrite","c":{"path":"/tmp/","id":3,"file_num":0,"files":[["x",12],["y",0]],)"
            R"("overwrite_detection":true,"total_size":12,"conn_id":-1}})");
  // The content of SendConfirm is the byte array itself, so "c" holds an array where the struct
  // variants hold an object.
  EXPECT_EQ(write(SendConfirm{{8, 1}}), R"({"t":"SendConfirm","c":[8,1]})");
  EXPECT_EQ(write(SendConfirm{}), R"({"t":"SendConfirm","c":[]})");
  // Empty, zero and false fields are still written. Leaving them out would break the reader, which
  // answers a missing field with an error.
  EXPECT_EQ(write(NewWrite{"", 0, 0, {}, false, 0, 0}),
            R"({"t":"NewWrite","c":{"path":"","id":0,"file_num":0,"files":[],"overwrite_detection":false,)"
            R"("total_size":0,"conn_id":0}})");
  // A default-constructed block has to give an empty array for its data, not null.
  EXPECT_EQ(write(WriteBlock{}), R"({"t":"WriteBlock","c":{"id":0,"file_num":0,"data":[],"compressed":false}})");
  EXPECT_EQ(write(RemoveDir{"/p", 2, true}), R"({"t":"RemoveDir","c":{"path":"/p","id":2,"recursive":true}})");
  EXPECT_EQ(write(Rename{1, "/p", "n"}), R"({"t":"Rename","c":{"id":1,"path":"/p","new_name":"n"}})");
  EXPECT_EQ(write(sample(5)),
            "{\"t\":\"NewWrite\",\"c\":{\"path\":\"/tmp/\",\"id\":3,\"file_num\":0,\"files\":[[\"x\",12],"
            "[\"a\\\"b\\nc\\u0001\xC3\xA9\",0]],\"overwrite_detection\":true,\"total_size\":18446744073709551615,"
            "\"conn_id\":-1}}");
  EXPECT_EQ(write(sample(6)), R"({"t":"CancelWrite","c":{"id":-2147483648}})");
  EXPECT_EQ(write(sample(10)), R"({"t":"WriteOffset","c":{"id":1,"file_num":2,"offset_blk":4294967295}})");
}

TEST(FsCommand, EveryVariantRoundTripsInEveryAcceptedForm) {
  for (std::size_t i = 0; i < kFsVariantCount; ++i) {
    FS v = sample(i);
    // Keeps sample in step with the variant order. Without it a misplaced case would test one
    // variant twice and another not at all.
    ASSERT_EQ(v.index(), i);
    std::string text = write(v);
    std::string name(kFsVariantNames[i]);
    std::string prefix = "{\"t\":\"" + name + "\",\"c\":";
    ASSERT_EQ(text.substr(0, prefix.size()), prefix);
    // Cuts the content out between the prefix and the closing brace. WriteDone{8,9} gives a text
    // of 43 characters with a prefix of 21, so 43 - 21 - 1 = 21 characters remain:
    // {"id":8,"file_num":9}.
    std::string content = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    // In order: the written form, the content ahead of the tag, the tag as a map with one key and
    // a null value, the two-element array, and unknown fields before, between and after the known
    // ones.
    const std::string forms[] = {
        text,
        "{\"c\":" + content + ",\"t\":\"" + name + "\"}",
        "{\"t\":{\"" + name + "\":null},\"c\":" + content + "}",
        "[\"" + name + "\"," + content + "]",
        "{\"z\":[{}],\"t\":\"" + name + "\",\"y\":null,\"c\":" + content + ",\"x\":1}",
    };
    for (const auto& f : forms) {
      json::TextReader r(f);
      auto back = read_fs(r);
      ASSERT_TRUE(back) << f << ": " << back.error().message;
      // Compares the values themselves, so a field lost both in writing and in reading would still
      // be noticed here.
      EXPECT_EQ(*back, v) << f;
      EXPECT_EQ(read_buffered(f), text) << f;
    }
    // Buffered reading also takes the variant index in the array form.
    EXPECT_EQ(read_buffered("[" + std::to_string(i) + "," + content + "]"), text);
  }
}

// An input gives the same outcome in both modes unless its third string says otherwise. The first
// problem met decides the message: a repeated "id" is reported as a duplicate even when its second
// value has the wrong type, and of several missing fields the first in declaration order is named,
// so an empty NewWrite complains about `path`.
TEST(FsCommand, ReadingEdgeCasesInBothModes) {
  // The tail of the unknown-variant message, which lists the names in declaration order. A new or
  // renamed variant changes this text.
  const std::string all18 =
      "expected one of `ReadEmptyDirs`, `ReadDir`, `RemoveDir`, `RemoveFile`, `CreateDir`, `NewWrite`, "
      "`CancelWrite`, `WriteBlock`, `WriteDone`, `WriteError`, `WriteOffset`, `CheckDigest`, `SendConfirm`, "
      "`Rename`, `ReadFile`, `CancelRead`, `SendConfirmForRead`, `ReadAllFiles`";
  const std::string cw7 = R"({"t":"CancelWrite","c":{"id":7}})";
  // Also the buffered result of the array form that starts with 1, because ReadDir has index 1.
  const std::string rd = R"({"t":"ReadDir","c":{"dir":"/tmp","include_hidden":true}})";
  // The text and buffered outcomes are kept apart because a few inputs differ. An index as the
  // first array element works only when buffered, where 0 to 17 are valid and 18 is out of range.
  // A third array element is "trailing characters" in the text but a wrong length of 3 when
  // buffered.
  struct Case {
    std::string input, text, buffered;  // buffered "=": as text
  };
  const Case cases[] = {
      {R"({"c":{"id":7},"t":"CancelWrite"})", cw7, "="},
      {R"({"t":"CancelWrite","c":{"id":7},"x":1})", cw7, "="},
      {R"({"t":"CancelWrite","c":{"id":7,"x":[1,{"y":null}]}})", cw7, "="},
      {R"({"x":0,"c":{"dir":"/tmp","include_hidden":true,"y":[1]},"t":"ReadDir","z":null})", rd, "="},
      {R"({"c":{"include_hidden":true,"dir":"/tmp"},"t":"ReadDir"})", rd, "="},
      {R"({"t":"CancelWrite"})", "error: missing field `c`", "="},
      {R"({"c":{"id":7}})", "error: missing field `t`", "="},
      {R"({"t":"CancelWrite","c":{}})", "error: missing field `id`", "="},
      {R"({"t":"CancelWrite","c":{"id":7,"id":8}})", "error: duplicate field `id`", "="},
      {R"({"t":"CancelWrite","c":{"id":7,"id":"x"}})", "error: duplicate field `id`", "="},
      {R"({"t":"CancelWrite","c":{"id":7},"c":{"id":8}})", "error: duplicate field `c`", "="},
      {R"({"c":{"id":1},"c":{"id":1},"t":"CancelWrite"})", "error: duplicate field `c`", "="},
      {R"({"t":"CancelWrite","c":{"id":1},"t":"CancelWrite"})", "error: duplicate field `t`", "="},
      {R"({"t":"CancelWrite","c":[7]})", "error: invalid type: sequence, expected struct variant FS::CancelWrite", "="},
      {R"({"t":"ReadFile","c":7})", "error: invalid type: integer `7`, expected struct variant FS::ReadFile", "="},
      {R"([{"CancelWrite":null},{"id":7}])", "error: invalid type: map, expected variant identifier", "="},
      {R"(["CancelWrite"])", "error: invalid length 1, expected adjacently tagged enum FS", "="},
      {R"([])", "error: invalid length 0, expected adjacently tagged enum FS", "="},
      {R"("CancelWrite")", "error: invalid type: string \"CancelWrite\", expected adjacently tagged enum FS", "="},
      {R"({"t":"cancelWrite","c":{"id":7}})", "error: unknown variant `cancelWrite`, " + all18, "="},
      {R"({"t":"","c":{"id":7}})", "error: unknown variant ``, " + all18, "="},
      {R"({"t":"Close","c":{"id":1}})", "error: unknown variant `Close`, " + all18, "="},
      {R"({"t":{"Close":5},"c":{"id":1}})", "error: unknown variant `Close`, " + all18, "="},
      {R"([1,{"dir":"/tmp","include_hidden":true}])", "error: invalid type: integer `1`, expected variant identifier", rd},
      {R"([18,{}])", "error: invalid type: integer `18`, expected variant identifier",
       "error: invalid value: integer `18`, expected variant index 0 <= i < 18"},
      {R"([-1,{}])", "error: invalid type: integer `-1`, expected variant identifier", "="},
      {R"(["CancelWrite",{"id":1},0])", "error: trailing characters",
       "error: invalid length 3, expected 2 elements in sequence"},
      {R"(["CancelWrite",{},0])", "error: missing field `id`", "="},
      {R"({"t":1,"c":{"dir":"/tmp","include_hidden":true}})", "error: expected value",
       "error: invalid type: integer `1`, expected string or map"},
      {R"({"t":{"CancelWrite":null},"c":{"id":7}})", cw7, "="},
      {R"({"t":{"CancelWrite":{}},"c":{"id":7}})", "error: invalid type: map, expected unit", cw7},
      {R"({"t":{"CancelWrite":0},"c":{"id":1}})", "error: invalid type: integer `0`, expected unit", "="},
      {R"({"t":{},"c":{"id":1}})", "error: expected value", "error: invalid value: map, expected map with a single key"},
      {R"({"t":{"CancelWrite":null,"x":null},"c":{"id":1}})", "error: expected value",
       "error: invalid value: map, expected map with a single key"},
      {R"({"t":"RemoveDir","c":{"recursive":true,"id":2,"path":"/tmp/"}})",
       R"({"t":"RemoveDir","c":{"path":"/tmp/","id":2,"recursive":true}})", "="},
      {R"({"t":"RemoveDir","c":{"recursive":true,"id":2}})", "error: missing field `path`", "="},
      {R"({"t":"RemoveDir","c":{"recursive":true}})", "error: missing field `path`", "="},
      {R"({"t":"RemoveDir","c":{"path":"/a","id":1,"recursive":1}})",
       "error: invalid type: integer `1`, expected a boolean", "="},
      {R"({"t":"RemoveDir","c":{"path":5,"id":1,"recursive":true}})",
       "error: invalid type: integer `5`, expected a string", "="},
      {R"({"t":"WriteDone","c":{"id":1,"id":2,"file_num":3}})", "error: duplicate field `id`", "="},
      {R"({"t":"WriteDone","c":{"file_num":3}})", "error: missing field `id`", "="},
      {R"({"t":"NewWrite","c":{}})", "error: missing field `path`", "="},
      {R"({"t":"CancelWrite","c":{"id":2147483648}})", "error: invalid value: integer `2147483648`, expected i32", "="},
      {R"({"t":"CancelWrite","c":{"id":-2147483649}})", "error: invalid value: integer `-2147483649`, expected i32", "="},
      {R"({"t":"CancelWrite","c":{"id":-2147483648}})", R"({"t":"CancelWrite","c":{"id":-2147483648}})", "="},
      {R"({"t":"CancelWrite","c":{"id":1.0}})", "error: invalid type: floating point `1.0`, expected i32", "="},
      {R"({"t":"WriteOffset","c":{"id":1,"file_num":2,"offset_blk":4294967296}})",
       "error: invalid value: integer `4294967296`, expected u32", "="},
      {R"({"t":"WriteOffset","c":{"id":1,"file_num":2,"offset_blk":-1}})",
       "error: invalid value: integer `-1`, expected u32", "="},
      {R"({"t":"CheckDigest","c":{"id":1,"file_num":2,"file_size":1e3,"last_modified":0,"is_upload":true,"is_resume":true}})",
       "error: invalid type: floating point `1000.0`, expected u64", "="},
      {R"({"t":"WriteBlock","c":{"id":1,"file_num":0,"data":"AB","compressed":false}})",
       R"({"t":"WriteBlock","c":{"id":1,"file_num":0,"data":[65,66],"compressed":false}})", "="},
      {R"({"t":"WriteBlock","c":{"id":1,"file_num":0,"data":"\u0041\u00e9","compressed":false}})",
       R"({"t":"WriteBlock","c":{"id":1,"file_num":0,"data":[65,195,169],"compressed":false}})", "="},
      {R"({"t":"WriteBlock","c":{"id":1,"file_num":0,"data":[65,256],"compressed":false}})",
       "error: invalid value: integer `256`, expected u8", "="},
      {R"({"t":"WriteBlock","c":{"id":1,"file_num":0,"data":[true],"compressed":false}})",
       "error: invalid type: boolean `true`, expected u8", "="},
      {R"({"t":"WriteBlock","c":{"id":1,"file_num":0,"data":5,"compressed":false}})",
       "error: invalid type: integer `5`, expected byte array", "="},
      {R"({"t":"WriteBlock","c":{"id":1,"file_num":0,"compressed":false}})", "error: missing field `data`", "="},
      {R"({"t":"SendConfirm","c":[]})", R"({"t":"SendConfirm","c":[]})", "="},
      {R"({"t":"SendConfirm","c":[1,2,255]})", R"({"t":"SendConfirm","c":[1,2,255]})", "="},
      {R"({"t":"SendConfirm","c":"ab"})", "error: invalid type: string \"ab\", expected a sequence", "="},
      {R"({"t":"SendConfirm","c":[256]})", "error: invalid value: integer `256`, expected u8", "="},
      {R"({"t":"SendConfirm","c":[-1]})", "error: invalid value: integer `-1`, expected u8", "="},
      {R"({"t":"SendConfirm","c":["a"]})", "error: invalid type: string \"a\", expected u8", "="},
      {R"({"t":"NewWrite","c":{"path":"/","id":1,"file_num":0,"files":[],"overwrite_detection":false,"total_size":0,"conn_id":0}})",
       R"({"t":"NewWrite","c":{"path":"/","id":1,"file_num":0,"files":[],"overwrite_detection":false,"total_size":0,"conn_id":0}})",
       "="},
      {R"({"t":"NewWrite","c":{"files":[["x"]]}})", "error: invalid length 1, expected a tuple of size 2", "="},
      {R"({"t":"NewWrite","c":{"files":[[]]}})", "error: invalid length 0, expected a tuple of size 2", "="},
      {R"({"t":"NewWrite","c":{"files":[["x",1,2]]}})", "error: trailing characters",
       "error: invalid length 3, expected 2 elements in sequence"},
      {R"({"t":"NewWrite","c":{"files":{"x":1}}})", "error: invalid type: map, expected a sequence", "="},
      {R"({"t":"NewWrite","c":{"files":[{"a":1}]}})", "error: invalid type: map, expected a tuple of size 2", "="},
      {R"({"t":"NewWrite","c":{"files":[["a",-1]]}})", "error: invalid value: integer `-1`, expected u64", "="},
      {R"({"t":"NewWrite","c":{"files":[[1,1]]}})", "error: invalid type: integer `1`, expected a string", "="},
      {R"({"t":"NewWrite","c":{"files":[["a",1]],"files":[]}})", "error: duplicate field `files`", "="},
      // Syntax errors anywhere, skipped values included.
      {R"({"t":"CancelWrite","c":{"id":7},"x":[1,]})", "error: trailing comma", "="},
      {R"({"t":"CancelWrite","c":{"id":7,"x":"\ud800"}})", "error: unexpected end of hex escape", "="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_text(c.input), c.text) << "text: " << c.input;
    // The "=" mark is resolved here, so the text outcome also serves as the expected buffered one.
    EXPECT_EQ(read_buffered(c.input), c.buffered == "=" ? c.text : c.buffered) << "buffered: " << c.input;
  }
}

TEST(FsCommand, NestingLimitHoldsInsideContent) {
  // The arrays sit in the unknown field "x", which shows that values to be skipped count towards
  // the limit too. with_depth(2) ends in "x":[[]]}}.
  auto with_depth = [](int arrays) {
    return R"({"t":"CancelWrite","c":{"id":1,"x":)" + std::string(static_cast<std::size_t>(arrays), '[') +
           std::string(static_cast<std::size_t>(arrays), ']') + "}}";
  };
  // The expected text has no "x", since unknown fields are dropped on reading.
  const std::string ok = R"({"t":"CancelWrite","c":{"id":1}})";
  // FS object and content object: two levels before the arrays.
  EXPECT_EQ(read_text(with_depth(125)), ok);
  // 126 arrays and the two objects make 128 levels, the first depth refused; 125 arrays make 127
  // and still pass.
  EXPECT_EQ(read_text(with_depth(126)), "error: recursion limit exceeded");
  // Inside a Data message one level more.
  EXPECT_EQ(read_buffered(with_depth(124)), ok);
  // The enclosing message is a third object, so 125 arrays already reach 128 levels. Buffering
  // must not reset the count.
  EXPECT_EQ(read_buffered(with_depth(125)), "error: recursion limit exceeded");
}

TEST(FsCommand, SharedBlockIsSharedNotCopied) {
  // Parentheses matter in Bytes(1000, 7): they make 1000 bytes of value 7, where braces would ask
  // for a list of two elements.
  FS v = WriteBlock{1, 0, json::SharedBytes(json::Bytes(1000, 7)), true};
  FS copy = v;
  // Two owners, the block in v and the one in copy. The temporaries used to build v are gone by
  // now and no longer count.
  EXPECT_EQ(std::get<WriteBlock>(copy).data.use_count(), 2);
  // Equal addresses prove that there is one buffer; equal contents would also hold for a deep
  // copy.
  EXPECT_EQ(std::get<WriteBlock>(copy).data.span().data(), std::get<WriteBlock>(v).data.span().data());
}

TEST(FsCommand, VariantNamesMatchExactly) {
  for (std::size_t i = 0; i < kFsVariantCount; ++i) {
    // The lookup returns the position in kFsVariantNames, which the round trip test ties to the
    // index of the variant in FS.
    auto got = match_fs_variant_name(kFsVariantNames[i]);
    ASSERT_TRUE(got) << kFsVariantNames[i];
    EXPECT_EQ(*got, i);
  }
  const std::string expected =
      "expected one of `ReadEmptyDirs`, `ReadDir`, `RemoveDir`, `RemoveFile`, `CreateDir`, `NewWrite`, "
      "`CancelWrite`, `WriteBlock`, `WriteDone`, `WriteError`, `WriteOffset`, `CheckDigest`, `SendConfirm`, "
      "`Rename`, `ReadFile`, `CancelRead`, `SendConfirmForRead`, `ReadAllFiles`";
  // Near misses: wrong case, a trailing space, a name cut short, an empty name, and the name of
  // the enum instead of a variant.
  for (std::string_view name : {"readDir", "ReadDir ", "ReadDi", "", "FS"}) {
    auto got = match_fs_variant_name(name);
    ASSERT_FALSE(got) << name;
    // The refused name is quoted unchanged, so the trailing space of "ReadDir " stays visible in
    // the message.
    EXPECT_EQ(got.error().message, "unknown variant `" + std::string(name) + "`, " + expected);
  }
}
