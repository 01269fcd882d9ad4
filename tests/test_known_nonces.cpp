// Known answers: stored scoops of a few nonces, pinned as hex. They were
// computed by tests/known_answers/nonce_scoops.py, a separate plain-Python
// form of the nonce definition over a Shabal-256 written there from the
// published algorithm and checked against published Shabal-256 digests; none
// of the program's code took part. A change made alike in the reference
// generator and the SIMD units (which the other tests compare with each
// other) is caught here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/poc_hashing.h"
#include "core/simd.h"

namespace kest {
namespace {

struct KnownScoop {
    uint64_t numeric_id;
    uint64_t nonce;
    size_t scoop;
    const char* hex;  // the stored (shuffled) scoop, 64 bytes
};

const KnownScoop kKnown[] = {
    {0ull, 0ull, 0,
     "bf8cea22b4c59bb0e2083ab4625f471b6a9c4d6da155ed8e924b208955174260444ca6d9eb4bc4cb79e7e956aba206bf6dd549774be4d3a0c"
     "606e0d3ee69258f"},
    {0ull, 0ull, 1,
     "596fb0f36880a86b29a7d5fcd66803d6457c56bb56705b5ea6a351df0b4b91e03ca23ff9a999bba4923faee54d07833c537882c94edd3ba33"
     "825a005a6227c69"},
    {0ull, 0ull, 2047,
     "54419c0240ee9e975b5133fa5a57c3c0774cd210b14ff61c668ba8f78b81546c83577c357e3c257fd431af154c28e2256723f67ba8254586c"
     "dcc400b42633cc5"},
    {0ull, 0ull, 4095,
     "1772cac23c684c533cd4ee4b5021e4de7466390e9221cbc9446b11322819433d95302efeeab0e2d378214801c67714d8445c5c4db9e6252cc"
     "b186b2d2fa52b9b"},
    {12345678901234567890ull, 987654321ull, 0,
     "885a38c4964ff675d9d765cfec33a4a8c82ab6f9e24a0653073c7cedca62edf4578a89e2cf02e159635c96b69777df0f892dbe738aff01966"
     "6e7510e0185a284"},
    {12345678901234567890ull, 987654321ull, 1,
     "2bdedb32a2ea48d17330c27ede6e20b59feacb0af6b590dfdf85923a30fe8e34951d241a8b45eec05a2483db12a0b22bcd7b8db19905630ec"
     "58e650fafd3fcab"},
    {12345678901234567890ull, 987654321ull, 2047,
     "43474cf4fc6c3d5baef5a612c9ea136706ec8d837265232b661777ef5b73c93a99e8bf1a36623f9b5d21f572a3d2aa3338e2ac9ba32b39de1"
     "e413e2ed77b14cb"},
    {12345678901234567890ull, 987654321ull, 4095,
     "f3cafc44d36cc3a49cd93cb02cabdbf3db3a8cb27e5cf74297fd8a3759111927873740a4a735393ffa83d796dd0a5ce2b703b82295caf818a"
     "93dd61c5a5be3ec"},
    {18446744073709551615ull, 18446744073709551615ull, 0,
     "0fb79ba0a5bf34227585e8c2f935ce9170c5a3764af4e590add472ec136c575c9233d960fcc7972d7317e00b267ea5d197631cefe682ee6fb"
     "e8ec413fcd0e89b"},
    {18446744073709551615ull, 18446744073709551615ull, 1,
     "5b0eeee3ba6307542dbee1f15b7e8f0257441e3632efdd75a99464062a8f1697f2bbfb52e103d05ff468b3e05c6d99f252cd6d4445677f4c9"
     "479a4cfcbabf7c1"},
    {18446744073709551615ull, 18446744073709551615ull, 2047,
     "d250a06589545af77628111fcf62cf8acdb57aca2f812a1ffb6352fe0e1cefb4ded0b2cd39147e381c4efd59daccc7784f2454d6064364b5d"
     "54183d87e26dfc7"},
    {18446744073709551615ull, 18446744073709551615ull, 4095,
     "1eb99c2316f5a0b404c9ebb470a5d5c6051b9a472f30aac0cfa544c5fd298161e42c84efc9e54729a5acd27761a8498b66c1983c2dd2ee646"
     "6d7d5315adcd019"},
};

std::string hex(const uint8_t* bytes, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Every generator this processor runs, the scalar reference included.
TEST(KnownNonces, EveryGeneratorGivesThePinnedScoops) {
    for (const SimdExtension ext :
         {SimdExtension::None, SimdExtension::SSE2, SimdExtension::AVX, SimdExtension::AVX2, SimdExtension::AVX512f}) {
        if (ext != SimdExtension::None && !simd_supported(ext)) continue;
        SCOPED_TRACE(simd_name(ext));
        init_simd_unit(ext);
        // Slot 1 of a 3-slot buffer: the generator must also place its nonce right.
        constexpr size_t slots = 3;
        std::vector<uint8_t> buffer(slots * NONCE_SIZE);
        uint64_t id = 1, number = 1;
        bool generated = false;
        for (const KnownScoop& k : kKnown) {
            if (!generated || k.numeric_id != id || k.nonce != number) {
                id = k.numeric_id;
                number = k.nonce;
                generate_nonces(ext, buffer.data(), slots, 1, id, number, 1);
                generated = true;
            }
            EXPECT_EQ(hex(buffer.data() + (k.scoop * slots + 1) * SCOOP_SIZE, SCOOP_SIZE), k.hex)
                << "account " << k.numeric_id << ", nonce " << k.nonce << ", scoop " << k.scoop;
        }
    }
}

}  // namespace
}  // namespace kest
