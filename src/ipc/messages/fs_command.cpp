/*
 * Converts FS values to and from their tagged JSON form. Reading resolves the tag to a variant
 * index, then jumps through a table of functions to the one that reads that alternative's content;
 * writing visits the held alternative and emits its name and content. Both directions share one
 * member layout per struct, so they cannot drift apart in keys. The names, kinds, expecting texts
 * and function table are all indexed by the alternative's position in FS, so a change to that
 * order must be made in each hand-written table here.
 */
#include "ipc/messages/fs_command.hpp"

#include <array>
#include <utility>

namespace json = vyx_common::json;

// This specialization stands ahead of the layouts because it must be declared before anything
// instantiates the codec for a file entry, as the `files` member of NewWrite does.
template <>
struct vyx_common::json::Codec<corvane::ipc::messages::FsFileEntry> {
  // ["name",size]: "a tuple of size 2"; a third element is the text's
  // trailing-characters error, or "... 2 elements in sequence" buffered.
  template <class Src>
  static Status read(Src& src, corvane::ipc::messages::FsFileEntry& out) {
    // Index 0 goes to the name and any other index to the size, which relies on the element count
    // of 2 passed here: ["a.txt",5] gives name "a.txt" and size 5.
    return read_tuple(src, 2, "a tuple of size 2", "a tuple of size 2", [&](std::size_t i, Src& s) {
      return i == 0 ? decode(s, out.name) : decode(s, out.size);
    });
  }
  // The elements carry no keys, so their order is their only meaning and must match the indexes
  // used in read.
  static void write(Writer& w, const corvane::ipc::messages::FsFileEntry& e) {
    w.begin_array();
    w.string(e.name);
    w.integer(e.size);
    w.end_array();
  }
};

namespace corvane::ipc::messages {
namespace {

using namespace fs_job;
using json::field;

// Member table of one struct variant, used by read_payload_at and write_fs. SendConfirm has no
// specialization, so both must branch away from it at compile time.
template <class S>
struct Layout;
template <>
struct Layout<ReadEmptyDirs> {
  // The quoted text is the JSON key and the pointer is the member it fills, so renaming a member
  // leaves the format unchanged while editing the text changes it.
  static constexpr auto fields =
      json::fields(field("dir", &ReadEmptyDirs::dir), field("include_hidden", &ReadEmptyDirs::include_hidden));
};
template <>
struct Layout<ReadDir> {
  static constexpr auto fields = json::fields(field("dir", &ReadDir::dir), field("include_hidden", &ReadDir::include_hidden));
};
template <>
struct Layout<RemoveDir> {
  static constexpr auto fields = json::fields(field("path", &RemoveDir::path), field("id", &RemoveDir::id),
                                              field("recursive", &RemoveDir::recursive));
};
template <>
struct Layout<RemoveFile> {
  static constexpr auto fields = json::fields(field("path", &RemoveFile::path), field("id", &RemoveFile::id),
                                              field("file_num", &RemoveFile::file_num));
};
template <>
struct Layout<CreateDir> {
  static constexpr auto fields = json::fields(field("path", &CreateDir::path), field("id", &CreateDir::id));
};
template <>
struct Layout<NewWrite> {
  // Each element of `files` goes through the entry codec above, so the list is an array of pairs,
  // such as [["a.txt",5],["b.txt",9]].
  static constexpr auto fields =
      json::fields(field("path", &NewWrite::path), field("id", &NewWrite::id), field("file_num", &NewWrite::file_num),
                   field("files", &NewWrite::files), field("overwrite_detection", &NewWrite::overwrite_detection),
                   field("total_size", &NewWrite::total_size), field("conn_id", &NewWrite::conn_id));
};
template <>
struct Layout<CancelWrite> {
  static constexpr auto fields = json::fields(field("id", &CancelWrite::id));
};
template <>
struct Layout<WriteBlock> {
  // Here `data` is listed and so travels in the JSON, unlike the `data` of Data::FileBlockFromCM.
  static constexpr auto fields = json::fields(field("id", &WriteBlock::id), field("file_num", &WriteBlock::file_num),
                                              field("data", &WriteBlock::data), field("compressed", &WriteBlock::compressed));
};
template <>
struct Layout<WriteDone> {
  static constexpr auto fields = json::fields(field("id", &WriteDone::id), field("file_num", &WriteDone::file_num));
};
template <>
struct Layout<WriteError> {
  static constexpr auto fields = json::fields(field("id", &WriteError::id), field("file_num", &WriteError::file_num),
                                              field("err", &WriteError::err));
};
template <>
struct Layout<WriteOffset> {
  static constexpr auto fields = json::fields(field("id", &WriteOffset::id), field("file_num", &WriteOffset::file_num),
                                              field("offset_blk", &WriteOffset::offset_blk));
};
template <>
struct Layout<CheckDigest> {
  // The size comes before the modification time here, the reverse of the order in
  // Data::FileDigestFromCM; both are 64-bit integers, so a swapped pointer would still compile.
  static constexpr auto fields =
      json::fields(field("id", &CheckDigest::id), field("file_num", &CheckDigest::file_num),
                   field("file_size", &CheckDigest::file_size), field("last_modified", &CheckDigest::last_modified),
                   field("is_upload", &CheckDigest::is_upload), field("is_resume", &CheckDigest::is_resume));
};
template <>
struct Layout<Rename> {
  static constexpr auto fields =
      json::fields(field("id", &Rename::id), field("path", &Rename::path), field("new_name", &Rename::new_name));
};
template <>
struct Layout<ReadFile> {
  static constexpr auto fields =
      json::fields(field("path", &ReadFile::path), field("id", &ReadFile::id), field("file_num", &ReadFile::file_num),
                   field("include_hidden", &ReadFile::include_hidden), field("conn_id", &ReadFile::conn_id),
                   field("overwrite_detection", &ReadFile::overwrite_detection));
};
template <>
struct Layout<CancelRead> {
  static constexpr auto fields = json::fields(field("id", &CancelRead::id), field("conn_id", &CancelRead::conn_id));
};
template <>
struct Layout<SendConfirmForRead> {
  // Its fields are spelled out as members, whereas SendConfirm carries a single byte string.
  static constexpr auto fields =
      json::fields(field("id", &SendConfirmForRead::id), field("file_num", &SendConfirmForRead::file_num),
                   field("skip", &SendConfirmForRead::skip), field("offset_blk", &SendConfirmForRead::offset_blk),
                   field("conn_id", &SendConfirmForRead::conn_id));
};
template <>
struct Layout<ReadAllFiles> {
  static constexpr auto fields =
      json::fields(field("path", &ReadAllFiles::path), field("id", &ReadAllFiles::id),
                   field("include_hidden", &ReadAllFiles::include_hidden), field("conn_id", &ReadAllFiles::conn_id));
};

// Zero-based position of SendConfirm in FS. Inserting an alternative before it means raising this
// number; a wrong value fails to compile, since read_payload_at would look for `bytes` or a layout
// on the wrong struct.
constexpr std::size_t kSendConfirm = 12;

// With four entries to a row, the first entry of the fourth row is index 12, the one newtype. The
// compiler does not check this position against kSendConfirm.
constexpr json::VariantKind kFsKinds[kFsVariantCount] = {
    json::VariantKind::Struct, json::VariantKind::Struct, json::VariantKind::Struct, json::VariantKind::Struct,
    json::VariantKind::Struct, json::VariantKind::Struct, json::VariantKind::Struct, json::VariantKind::Struct,
    json::VariantKind::Struct, json::VariantKind::Struct, json::VariantKind::Struct, json::VariantKind::Struct,
    json::VariantKind::Newtype, json::VariantKind::Struct, json::VariantKind::Struct, json::VariantKind::Struct,
    json::VariantKind::Struct, json::VariantKind::Struct};

// Expecting texts of the struct variants' content.
constexpr std::string_view kStructExpecting[kFsVariantCount] = {
    "struct variant FS::ReadEmptyDirs", "struct variant FS::ReadDir",
    "struct variant FS::RemoveDir",     "struct variant FS::RemoveFile",
    "struct variant FS::CreateDir",     "struct variant FS::NewWrite",
    "struct variant FS::CancelWrite",   "struct variant FS::WriteBlock",
    "struct variant FS::WriteDone",     "struct variant FS::WriteError",
    "struct variant FS::WriteOffset",   "struct variant FS::CheckDigest",
    "",                                 "struct variant FS::Rename",
    "struct variant FS::ReadFile",      "struct variant FS::CancelRead",
    "struct variant FS::SendConfirmForRead", "struct variant FS::ReadAllFiles"};

// Reads the content of alternative I. The index is a template argument because each alternative is
// a different type, which a run-time number cannot select.
template <std::size_t I, class Src>
json::Result<FS> read_payload_at(Src& src) {
  using S = std::variant_alternative_t<I, FS>;
  S out;
  json::Status st;
  // The untaken branch must be discarded at compile time: only SendConfirm has `bytes`, and only
  // the other structs have a Layout.
  if constexpr (I == kSendConfirm) {
    st = json::read_bytes(src, out.bytes);
  } else {
    st = json::read_fields(src, out, kStructExpecting[I], Layout<S>::fields);
  }
  // On failure the partly filled struct is dropped and just the error goes back to the caller.
  if (!st) return std::unexpected(st.error());
  return FS(std::in_place_index<I>, std::move(out));
}

// Expands the indexes 0 to 17 into function pointers, so slot i holds read_payload_at<i>. They fit
// one array because each returns Result<FS> whatever struct it reads.
template <class Src, std::size_t... I>
constexpr auto payload_table(std::index_sequence<I...>) {
  return std::array<json::Result<FS> (*)(Src&), sizeof...(I)>{&read_payload_at<I, Src>...};
}

// Turns the run-time index into a call of the matching instantiation; index 6 reads a CancelWrite.
// The index is used unchecked, so callers must pass one below kFsVariantCount. Each reader type
// has its own table, built at compile time.
template <class Src>
json::Result<FS> read_payload(std::size_t variant, Src& src) {
  static constexpr auto table = payload_table<Src>(std::make_index_sequence<kFsVariantCount>{});
  return table[variant](src);
}

template <class Src>
json::Result<FS> read_whole(Src& src) {
  // The content callback takes its source as auto&, so it works with whichever reader type
  // read_enum hands it. A value with a tag alone, such as {"t":"CancelWrite"}, ends in the
  // missing-field error for "c".
  return json::read_enum<FS>(
      src, kFsEnum, [](std::size_t v, auto& s) { return read_payload(v, s); },
      // Every variant has content, so the no-content rule never builds one.
      [&](std::size_t) -> json::Result<FS> { return std::unexpected(src.error(json::missing_field_text("c"))); });
}

}  // namespace

// Serves as tag text when writing and as the lookup list when reading, so a changed string changes
// the format both ways.
const std::string_view kFsVariantNames[kFsVariantCount] = {
    "ReadEmptyDirs", "ReadDir",     "RemoveDir",   "RemoveFile",  "CreateDir",  "NewWrite",
    "CancelWrite",   "WriteBlock",  "WriteDone",   "WriteError",  "WriteOffset", "CheckDigest",
    "SendConfirm",   "Rename",      "ReadFile",    "CancelRead",  "SendConfirmForRead", "ReadAllFiles"};

const json::EnumInfo kFsEnum{"FS", kFsVariantNames, kFsKinds};

// The error is built from its text alone, because there is no reader here to make it through
// src.error as read_whole does. "RemoveDir" gives 2.
json::Result<std::size_t> match_fs_variant_name(std::string_view name) {
  std::size_t i = json::match_name(name, kFsVariantNames);
  if (i == json::npos) return std::unexpected(json::Error{json::unknown_variant_text(name, kFsVariantNames)});
  return i;
}

// These overloads instantiate the templates above for the two reader types, so callers need only
// the declarations.
json::Result<FS> read_fs(json::TextReader& src) { return read_whole(src); }
json::Result<FS> read_fs(json::BufferReader& src) { return read_whole(src); }
// For callers that have already resolved the tag: the source must stand at the content, not at the
// enclosing object.
json::Result<FS> read_fs_payload(std::size_t variant, json::TextReader& src) { return read_payload(variant, src); }
json::Result<FS> read_fs_payload(std::size_t variant, json::BufferReader& src) { return read_payload(variant, src); }

// The tag goes out before the content, and begin_variant and end_variant must stay paired around
// both. A WriteDone with id 7 and file_num 2 becomes {"t":"WriteDone","c":{"id":7,"file_num":2}}.
void write_fs(const FS& value, json::Writer& w) {
  json::begin_variant(w, kFsVariantNames[value.index()]);
  w.key("c");
  std::visit(
      [&](const auto& v) {
        using S = std::decay_t<decltype(v)>;
        // The same split as in read_payload_at, made by type instead of index; decay_t strips the
        // const reference so that S names the struct Layout is specialized for.
        if constexpr (std::is_same_v<S, SendConfirm>) {
          w.bytes(v.bytes);
        } else {
          json::write_fields(w, v, Layout<S>::fields);
        }
      },
      value);
  json::end_variant(w);
}

}  // namespace corvane::ipc::messages
