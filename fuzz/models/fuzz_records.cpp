// Decodes outside bytes as every backend record. A record that decodes must encode to JSON that
// decodes to the same record and encodes to the same bytes again.

#include <Models/Alerts.h>
#include <Models/AppUser.h>
#include <Models/BlockSchedule.h>
#include <Models/BlocklistRules.h>
#include <Models/Device.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace quelmo;

namespace {

template <typename T>
void roundTrip(const Json& input)
{
    T record;
    try {
        record = T::decode(input);
    } catch (const DecodeError&) {
        return;
    }
    const Json encoded = record.encode();
    const T again = T::decode(encoded); // must not throw
    if (again.encode().dump() != encoded.dump())
        std::abort();
    if constexpr (std::equality_comparable<T>) {
        if (!(again == record))
            std::abort();
    }
}

template <typename T>
void list(const Json& input)
{
    try {
        for (const T& record : decodeList<T>(input))
            roundTrip<T>(record.encode());
    } catch (const DecodeError&) {
    }
}

template <typename... Ts>
void everyRecord(const Json& input)
{
    (roundTrip<Ts>(input), ...);
    (list<Ts>(input), ...);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Json input = Json::parse(data, data + size, nullptr, false);
    if (input.is_discarded())
        return 0;
    everyRecord<QuelmoAlert, AlertRecipient, AlertNote, AppUser, Device, FilterConfig, SafeSearchConfig,
                CustomRule, BlockedService, BlockSchedule>(input);
    return 0;
}
