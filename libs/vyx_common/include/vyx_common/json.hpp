// The JSON core: pull reader, buffered value, typed codecs, adjacently
// tagged enums and the compact writer. See the headers for the patterns.
#pragma once

#include "vyx_common/json/codec.hpp"
#include "vyx_common/json/enum.hpp"
#include "vyx_common/json/error.hpp"
#include "vyx_common/json/reader.hpp"
#include "vyx_common/json/writer.hpp"
