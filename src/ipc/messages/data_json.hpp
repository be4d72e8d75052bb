// JSON form of Data messages: the compact writer and the frame decoder.
#pragma once

#include "ipc/messages/data.hpp"
#include "vyx_common/json/error.hpp"

#include <string>
#include <string_view>

namespace corvane::ipc::messages {

// Room reserved for one message's text before it is written: the requests
// and short replies most messages are fit, a longer text grows the string.
inline constexpr size_t kMessageTextReserve = 128;

// Appends the compact JSON text of one message ("t" first, "c" unless the
// variant is a unit variant). Never fails.
void write_data(std::string& out, const Data& message);
std::string write_data(const Data& message);
// Reads one message from the whole text of a frame: an object with "t" and
// "c" in either order, or [tag, content]; only whitespace may follow.
vyx_common::json::Result<Data> read_data_from_json(std::string_view text);

}  // namespace corvane::ipc::messages
