#pragma once

// The backend records' JSON: the coding rules every record follows (JsonRecords.h, shared with
// the daemons), and the decoder of realtime change records.

#include <JsonRecords.h>

namespace quelmo {

// The decoder of realtime change records (alerts, devices, notes): the record rules above, with
// time stamps read with a fraction of the second and else without; other text fails the record
// with "Invalid date: " followed by the text. Created once on first use and shared.
class RealtimeDateDecoder {
public:
    template <typename T>
        requires json::Record<T>
    T decode(const Json& record) const
    {
        return T::decode(record);
    }

    template <typename T>
        requires json::Record<T>
    QList<T> decodeList(const Json& records) const
    {
        return quelmo::decodeList<T>(records);
    }

    QDateTime decodeDate(const Json& value) const { return json::read<QDateTime>(value); }
};

const RealtimeDateDecoder& realtimeDateDecoder();

} // namespace quelmo
