// Member tables of the struct payloads, in declaration order. One table
// drives writing, matching keys while reading (both modes) and the
// missing-member check.
#pragma once

#include "ipc/messages/data.hpp"
#include "vyx_common/json/codec.hpp"

#include <string_view>

namespace corvane::ipc::messages {

namespace json = vyx_common::json;

template <class S>
struct StructFields;  // `fields` and `expecting` per struct

#define CORVANE_F(m) json::field(#m, &S::m)

template <>
struct StructFields<data::Login> {
  using S = data::Login;
  static constexpr std::string_view expecting = "struct variant Data::Login";
  static constexpr auto fields = json::fields(
      CORVANE_F(id), CORVANE_F(is_file_transfer), CORVANE_F(is_view_camera), CORVANE_F(is_terminal),
      CORVANE_F(peer_id), CORVANE_F(name), CORVANE_F(avatar), CORVANE_F(authorized),
      CORVANE_F(port_forward), CORVANE_F(keyboard), CORVANE_F(clipboard), CORVANE_F(audio),
      CORVANE_F(file), CORVANE_F(file_transfer_enabled), CORVANE_F(restart), CORVANE_F(recording),
      CORVANE_F(block_input), CORVANE_F(privacy_mode), CORVANE_F(from_switch));
};

template <>
struct StructFields<data::ChatMessage> {
  using S = data::ChatMessage;
  static constexpr std::string_view expecting = "struct variant Data::ChatMessage";
  static constexpr auto fields = json::fields(CORVANE_F(text));
};

template <>
struct StructFields<data::SwitchPermission> {
  using S = data::SwitchPermission;
  static constexpr std::string_view expecting = "struct variant Data::SwitchPermission";
  static constexpr auto fields = json::fields(CORVANE_F(name), CORVANE_F(enabled));
};

template <>
struct StructFields<data::ReadJobInitResult> {
  using S = data::ReadJobInitResult;
  static constexpr std::string_view expecting = "struct variant Data::ReadJobInitResult";
  static constexpr auto fields = json::fields(CORVANE_F(id), CORVANE_F(file_num),
                                              CORVANE_F(include_hidden), CORVANE_F(conn_id),
                                              CORVANE_F(result));
};

// `data` is not in the table: it never travels in JSON.
template <>
struct StructFields<data::FileBlockFromCM> {
  using S = data::FileBlockFromCM;
  static constexpr std::string_view expecting = "struct variant Data::FileBlockFromCM";
  static constexpr auto fields =
      json::fields(CORVANE_F(id), CORVANE_F(file_num), CORVANE_F(compressed), CORVANE_F(conn_id));
};

template <>
struct StructFields<data::FileReadDone> {
  using S = data::FileReadDone;
  static constexpr std::string_view expecting = "struct variant Data::FileReadDone";
  static constexpr auto fields = json::fields(CORVANE_F(id), CORVANE_F(file_num), CORVANE_F(conn_id));
};

template <>
struct StructFields<data::FileReadError> {
  using S = data::FileReadError;
  static constexpr std::string_view expecting = "struct variant Data::FileReadError";
  static constexpr auto fields =
      json::fields(CORVANE_F(id), CORVANE_F(file_num), CORVANE_F(err), CORVANE_F(conn_id));
};

template <>
struct StructFields<data::FileDigestFromCM> {
  using S = data::FileDigestFromCM;
  static constexpr std::string_view expecting = "struct variant Data::FileDigestFromCM";
  static constexpr auto fields =
      json::fields(CORVANE_F(id), CORVANE_F(file_num), CORVANE_F(last_modified),
                   CORVANE_F(file_size), CORVANE_F(is_resume), CORVANE_F(conn_id));
};

template <>
struct StructFields<data::AllFilesResult> {
  using S = data::AllFilesResult;
  static constexpr std::string_view expecting = "struct variant Data::AllFilesResult";
  static constexpr auto fields =
      json::fields(CORVANE_F(id), CORVANE_F(conn_id), CORVANE_F(path), CORVANE_F(result));
};

template <>
struct StructFields<data_control::Resolution> {
  using S = data_control::Resolution;
  static constexpr std::string_view expecting = "struct variant DataControl::Resolution";
  static constexpr auto fields =
      json::fields(CORVANE_F(minx), CORVANE_F(maxx), CORVANE_F(miny), CORVANE_F(maxy));
};

// A record of its own (not a struct variant): written like one, and also
// read from the five-element array form.
template <>
struct StructFields<Cursor> {
  using S = Cursor;
  static constexpr std::string_view expecting = "struct Cursor";
  static constexpr auto fields = json::fields(CORVANE_F(x), CORVANE_F(y), CORVANE_F(argb),
                                              CORVANE_F(btns), CORVANE_F(text));
};

#undef CORVANE_F

template <class S>
concept HasFields = requires { StructFields<S>::fields; };

}  // namespace corvane::ipc::messages
