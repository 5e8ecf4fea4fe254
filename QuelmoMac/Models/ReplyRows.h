#pragma once

#include "Json.h"

#include <BackendResult.h>

#include <QList>
#include <QString>

#include <optional>

namespace quelmo {

// The rows of a list read, or none when the read failed or a row did not decode; `why`, when
// given, gets the reason there are none.
template <typename Row>
std::optional<QList<Row>> rowsOf(const BackendResult& result, QString* why = nullptr)
{
    if (!result.ok()) {
        if (why)
            *why = result.error;
        return std::nullopt;
    }
    try {
        return decodeList<Row>(result.json);
    } catch (const DecodeError& e) {
        if (why)
            *why = QString::fromUtf8(e.what());
        return std::nullopt;
    }
}

} // namespace quelmo
