// FS: the file-system and file-transfer job commands carried inside
// Data::FS. 18 variants in declaration order (the order is the variant
// index: a numeric tag selects by it, and it is never written); 17 are
// struct variants, SendConfirm is a newtype holding one byte string.
//
// JSON form: {"t":"CancelWrite","c":{"id":7}}, members in declaration
// order; read in every form of the adjacently tagged enum rules, from the
// frame's text or from a buffered value. Values own their texts and lists;
// WriteBlock holds one reference to a shared byte buffer.
#pragma once

#include "vyx_common/json.hpp"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace corvane::ipc::messages {

// One entry of a NewWrite file list: written as ["name",size].
struct FsFileEntry {
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const FsFileEntry&) const = default;
};
using FsFileList = std::vector<FsFileEntry>;

namespace fs_job {
struct ReadEmptyDirs {
  std::string dir;
  bool include_hidden = false;
  bool operator==(const ReadEmptyDirs&) const = default;
};
struct ReadDir {
  std::string dir;
  bool include_hidden = false;
  bool operator==(const ReadDir&) const = default;
};
struct RemoveDir {
  std::string path;
  std::int32_t id = 0;
  bool recursive = false;
  bool operator==(const RemoveDir&) const = default;
};
struct RemoveFile {
  std::string path;
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool operator==(const RemoveFile&) const = default;
};
struct CreateDir {
  std::string path;
  std::int32_t id = 0;
  bool operator==(const CreateDir&) const = default;
};
struct NewWrite {
  std::string path;
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  FsFileList files;
  bool overwrite_detection = false;
  std::uint64_t total_size = 0;
  std::int32_t conn_id = 0;
  bool operator==(const NewWrite&) const = default;
};
struct CancelWrite {
  std::int32_t id = 0;
  bool operator==(const CancelWrite&) const = default;
};
struct WriteBlock {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  vyx_common::json::SharedBytes data;
  bool compressed = false;
  bool operator==(const WriteBlock&) const = default;
};
struct WriteDone {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool operator==(const WriteDone&) const = default;
};
struct WriteError {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::string err;
  bool operator==(const WriteError&) const = default;
};
struct WriteOffset {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::uint32_t offset_blk = 0;
  bool operator==(const WriteOffset&) const = default;
};
struct CheckDigest {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  std::uint64_t file_size = 0;
  std::uint64_t last_modified = 0;
  bool is_upload = false;
  bool is_resume = false;
  bool operator==(const CheckDigest&) const = default;
};
struct SendConfirm {
  std::vector<std::uint8_t> bytes;
  bool operator==(const SendConfirm&) const = default;
};
struct Rename {
  std::int32_t id = 0;
  std::string path;
  std::string new_name;
  bool operator==(const Rename&) const = default;
};
struct ReadFile {
  std::string path;
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool include_hidden = false;
  std::int32_t conn_id = 0;
  bool overwrite_detection = false;
  bool operator==(const ReadFile&) const = default;
};
struct CancelRead {
  std::int32_t id = 0;
  std::int32_t conn_id = 0;
  bool operator==(const CancelRead&) const = default;
};
struct SendConfirmForRead {
  std::int32_t id = 0;
  std::int32_t file_num = 0;
  bool skip = false;
  std::uint32_t offset_blk = 0;
  std::int32_t conn_id = 0;
  bool operator==(const SendConfirmForRead&) const = default;
};
struct ReadAllFiles {
  std::string path;
  std::int32_t id = 0;
  bool include_hidden = false;
  std::int32_t conn_id = 0;
  bool operator==(const ReadAllFiles&) const = default;
};
}  // namespace fs_job

using FS = std::variant<fs_job::ReadEmptyDirs, fs_job::ReadDir, fs_job::RemoveDir, fs_job::RemoveFile,
                        fs_job::CreateDir, fs_job::NewWrite, fs_job::CancelWrite, fs_job::WriteBlock,
                        fs_job::WriteDone, fs_job::WriteError, fs_job::WriteOffset, fs_job::CheckDigest,
                        fs_job::SendConfirm, fs_job::Rename, fs_job::ReadFile, fs_job::CancelRead,
                        fs_job::SendConfirmForRead, fs_job::ReadAllFiles>;

inline constexpr std::size_t kFsVariantCount = 18;
extern const std::string_view kFsVariantNames[kFsVariantCount];
extern const vyx_common::json::EnumInfo kFsEnum;

// Variant name to index (exact bytes); "unknown variant ..." listing all 18.
vyx_common::json::Result<std::size_t> match_fs_variant_name(std::string_view name);

// One whole FS value (object or array form) by the rules of the source.
vyx_common::json::Result<FS> read_fs(vyx_common::json::TextReader& src);
vyx_common::json::Result<FS> read_fs(vyx_common::json::BufferReader& src);
// The content of a known variant.
vyx_common::json::Result<FS> read_fs_payload(std::size_t variant, vyx_common::json::TextReader& src);
vyx_common::json::Result<FS> read_fs_payload(std::size_t variant, vyx_common::json::BufferReader& src);

// Names the readers go by elsewhere.
inline vyx_common::json::Result<FS> read_data_fs_from_json(vyx_common::json::TextReader& src) { return read_fs(src); }
inline vyx_common::json::Result<FS> read_data_fs_from_buffer(const vyx_common::json::Value& v) {
  vyx_common::json::BufferReader src(v);
  return read_fs(src);
}
inline vyx_common::json::Result<FS> read_fs_payload_from_buffer(std::size_t variant, const vyx_common::json::Value& v) {
  vyx_common::json::BufferReader src(v);
  return read_fs_payload(variant, src);
}

// Appends {"t":"<Variant>","c":<content>}. Cannot fail.
void write_fs(const FS& value, vyx_common::json::Writer& w);
// The "c" member of a Data::FS message: the key, then the FS value.
inline void write_data_fs(vyx_common::json::Writer& w, const FS& value) {
  w.key("c");
  write_fs(value, w);
}

}  // namespace corvane::ipc::messages

template <>
struct vyx_common::json::Codec<corvane::ipc::messages::FS> {
  template <class Src>
  static Status read(Src& src, corvane::ipc::messages::FS& out) {
    auto v = corvane::ipc::messages::read_fs(src);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  }
  static void write(Writer& w, const corvane::ipc::messages::FS& v) { corvane::ipc::messages::write_fs(v, w); }
};
