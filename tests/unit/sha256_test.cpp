// SHA-256: the FIPS 180 examples and the padding edges, on every engine this
// machine runs, whole and split into many updates; the engines agree on
// random input.
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tolm::platform {
namespace {

std::vector<Sha256Engine> enginesHere() {
    std::vector<Sha256Engine> out{Sha256Engine::Best, Sha256Engine::Portable};
    if (sha256EngineAvailable(Sha256Engine::CpuInstructions))
        out.push_back(Sha256Engine::CpuInstructions);
    return out;
}

std::string hexOf(Sha256Engine engine, const std::string& data, std::size_t piece) {
    Sha256 h(engine);
    for (std::size_t at = 0; at < data.size(); at += piece)
        h.update(data.data() + at, std::min(piece, data.size() - at));
    return sha256Hex(h.finish());
}

// Bytes (i * 7 + 3) mod 256: a pattern no block of zeros hides a fault in.
std::string pattern(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + 3) & 0xff);
    return out;
}

struct Vector {
    std::string data;
    const char* hex;
};

std::vector<Vector> vectors() {
    return {
        // FIPS 180-2 appendix B.
        {"abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
         "mnopqrsmnopqrstnopqrstu",
         "CF5B16A778AF8380036CE59E7B0492370B249B11E8F07A51AFAC45037AFEE9D1"},
        {std::string(1000000, 'a'),
         "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"},
        // Around the padding: the length fits the last block up to 55
        // bytes, needs a block more from 56, and whole blocks at 64, 128.
        {pattern(0), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
        {pattern(1), "084FED08B978AF4D7D196A7446A86B58009E636B611DB16211B65A9AADFF29C5"},
        {pattern(55), "E7313D333C272E639F790978283F9EB392E843D0F29B7016828BB1DAA4AAC70B"},
        {pattern(56), "4324D65F3C103567F5589C710BC08F8523F929A9272E3AF36FC968E52ABC6C27"},
        {pattern(57), "35DF609437DCFEA3279283AB79FD554E2BF78F8F7AE2DE532D8EE300B09E8F73"},
        {pattern(63), "81C80242132F230C3BD41B3E63BBCFF16107339549214A99614FF26664625055"},
        {pattern(64), "39E3D7B6B5D075D37D053AD89B24B41BEF4F3C29760C84447CAB3F3BE1882241"},
        {pattern(65), "AACCA6FF74FDBB296D165A45CECFA04E5127BC008770FBBDD48006F2D2FAE95E"},
        {pattern(119), "9CE7368E4DAF32341631B492E80359DC9F594B48453CD0DD5BF0B19279CC177E"},
        {pattern(120), "7836B787757E95E58B3CA5AEC90B1B004E8DEBA1E50E9675AF9CABF1A13A04B5"},
        {pattern(127), "A8D23E75D936F303D248888D9B165EE543F4CBAFCAD3C9DD2A79BD84FAA11D07"},
        {pattern(128), "D2742F1F4AC6BB7CA2B239EE18402BA8B3F9F8E652D2A72973C2B9BA11C08CF6"},
        {pattern(129), "307F8FC2C1622B92762E818D39A185D4D667AD49A4B07CEAE1F4AFA008A93EC4"},
        {pattern(1000), "1E9BC38CBF860B9EC31918B065F9B52476C549A782E0E7990BED8CE3868D2371"},
    };
}

TEST(Sha256Test, KnownDigestsOnEveryEngineWholeAndInPieces) {
    // This machine's processor decides whether the SHA instructions are
    // tested; say so when they are not.
    if (!sha256EngineAvailable(Sha256Engine::CpuInstructions))
        std::fprintf(stderr, "note: no SHA instructions on this processor: portable engine only\n");
    for (Sha256Engine engine : enginesHere()) {
        for (const Vector& v : vectors()) {
            for (std::size_t piece :
                 {std::size_t{1}, std::size_t{3}, std::size_t{55}, std::size_t{63}, std::size_t{64},
                  std::size_t{65}, std::max<std::size_t>(v.data.size(), 1)}) {
                if (v.data.size() > 5000 && piece < 55) continue;  // the long one: few pieces
                EXPECT_EQ(hexOf(engine, v.data, piece), v.hex)
                    << "engine " << static_cast<int>(engine) << ", " << v.data.size()
                    << " bytes in pieces of " << piece;
            }
        }
    }
}

TEST(Sha256Test, EnginesAgreeOnRandomInputAndSplits) {
    if (!sha256EngineAvailable(Sha256Engine::CpuInstructions))
        GTEST_SKIP() << "no SHA instructions on this processor";
    std::mt19937_64 random(20261215);
    for (int round = 0; round < 300; ++round) {
        std::string data(random() % 2000, '\0');
        for (char& c : data) c = static_cast<char>(random());
        Sha256 portable(Sha256Engine::Portable);
        Sha256 cpu(Sha256Engine::CpuInstructions);
        for (std::size_t at = 0; at < data.size();) {
            const std::size_t piece = std::min<std::size_t>(random() % 200, data.size() - at);
            portable.update(data.data() + at, piece);
            cpu.update(data.data() + at, piece);
            at += piece;
        }
        ASSERT_EQ(sha256Hex(portable.finish()), sha256Hex(cpu.finish())) << data.size() << " bytes";
    }
}

TEST(Sha256Test, HexReadsBackAndRefusesOtherText) {
    const Sha256Digest d = sha256Of("abc", 3);
    EXPECT_EQ(parseSha256Hex(sha256Hex(d)), d);
    std::string lower = sha256Hex(d);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(parseSha256Hex(lower), d);
    for (std::string bad : {std::string(), sha256Hex(d).substr(1), sha256Hex(d) + "0",
                            "G" + sha256Hex(d).substr(1), " " + sha256Hex(d).substr(1)})
        EXPECT_FALSE(parseSha256Hex(bad)) << bad;
}

}  // namespace
}  // namespace tolm::platform
