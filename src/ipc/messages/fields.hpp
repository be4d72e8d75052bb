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

// One struct's table: the type, the name errors give it, then its members.
#define CORVANE_STRUCT_FIELDS(T, expecting_text, ...)                   \
  template <>                                                           \
  struct StructFields<T> {                                              \
    using S = T;                                                        \
    static constexpr std::string_view expecting = expecting_text;       \
    static constexpr auto fields = json::fields(__VA_ARGS__);           \
  }
#define CORVANE_F(m) json::field(#m, &S::m)

CORVANE_STRUCT_FIELDS(data::Login, "struct variant Data::Login",
                      CORVANE_F(id), CORVANE_F(is_file_transfer), CORVANE_F(is_view_camera), CORVANE_F(is_terminal),
                      CORVANE_F(peer_id), CORVANE_F(name), CORVANE_F(avatar), CORVANE_F(authorized),
                      CORVANE_F(port_forward), CORVANE_F(keyboard), CORVANE_F(clipboard), CORVANE_F(audio),
                      CORVANE_F(file), CORVANE_F(file_transfer_enabled), CORVANE_F(restart), CORVANE_F(recording),
                      CORVANE_F(block_input), CORVANE_F(privacy_mode), CORVANE_F(from_switch));
CORVANE_STRUCT_FIELDS(data::ChatMessage, "struct variant Data::ChatMessage", CORVANE_F(text));
CORVANE_STRUCT_FIELDS(data::SwitchPermission, "struct variant Data::SwitchPermission",
                      CORVANE_F(name), CORVANE_F(enabled));
CORVANE_STRUCT_FIELDS(data::ReadJobInitResult, "struct variant Data::ReadJobInitResult",
                      CORVANE_F(id), CORVANE_F(file_num), CORVANE_F(include_hidden), CORVANE_F(conn_id),
                      CORVANE_F(result));
// `data` is not in the table: it never travels in JSON.
CORVANE_STRUCT_FIELDS(data::FileBlockFromCM, "struct variant Data::FileBlockFromCM",
                      CORVANE_F(id), CORVANE_F(file_num), CORVANE_F(compressed), CORVANE_F(conn_id));
CORVANE_STRUCT_FIELDS(data::FileReadDone, "struct variant Data::FileReadDone",
                      CORVANE_F(id), CORVANE_F(file_num), CORVANE_F(conn_id));
CORVANE_STRUCT_FIELDS(data::FileReadError, "struct variant Data::FileReadError",
                      CORVANE_F(id), CORVANE_F(file_num), CORVANE_F(err), CORVANE_F(conn_id));
CORVANE_STRUCT_FIELDS(data::FileDigestFromCM, "struct variant Data::FileDigestFromCM",
                      CORVANE_F(id), CORVANE_F(file_num), CORVANE_F(last_modified), CORVANE_F(file_size),
                      CORVANE_F(is_resume), CORVANE_F(conn_id));
CORVANE_STRUCT_FIELDS(data::AllFilesResult, "struct variant Data::AllFilesResult",
                      CORVANE_F(id), CORVANE_F(conn_id), CORVANE_F(path), CORVANE_F(result));
CORVANE_STRUCT_FIELDS(data_control::Resolution, "struct variant DataControl::Resolution",
                      CORVANE_F(minx), CORVANE_F(maxx), CORVANE_F(miny), CORVANE_F(maxy));
// A record of its own (not a struct variant): written like one, and also
// read from the five-element array form.
CORVANE_STRUCT_FIELDS(Cursor, "struct Cursor",
                      CORVANE_F(x), CORVANE_F(y), CORVANE_F(argb), CORVANE_F(btns), CORVANE_F(text));

#undef CORVANE_F
#undef CORVANE_STRUCT_FIELDS

template <class S>
concept HasFields = requires { StructFields<S>::fields; };

}  // namespace corvane::ipc::messages
