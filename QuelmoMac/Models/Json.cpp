#include "Json.h"

namespace quelmo {

const RealtimeDateDecoder& realtimeDateDecoder()
{
    static const RealtimeDateDecoder decoder;
    return decoder;
}

} // namespace quelmo
