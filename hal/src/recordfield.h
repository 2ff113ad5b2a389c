// One field of a record the caller holds (a camera or interface record), read or written behind
// the null checks every such accessor makes.
#pragma once

#include <cstdint>

#include "hal/include/HalStatus.h"

// Copies record->*field to *out; `missing` where the record or the destination is null.
template <typename Record, typename Field, typename Out>
uint32_t ReadRecordField(const Record* record, Field Record::*field, Out* out, uint32_t missing)
{
    if (record == nullptr || out == nullptr)
        return missing;
    *out = record->*field;
    return HAL_OK;
}

// Sets record->*field to value; `missing` where the record is null.
template <typename Record, typename Field, typename Value>
uint32_t WriteRecordField(Record* record, Field Record::*field, const Value& value, uint32_t missing)
{
    if (record == nullptr)
        return missing;
    record->*field = value;
    return HAL_OK;
}
