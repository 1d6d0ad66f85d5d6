// The libraries opened on first use answer as the linked ones did, and a missing one is named.

#include <gtest/gtest.h>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <string>
#include <vector>

#include "core/pcre.h"
#include "core/sha256.h"
#include "core/shared_library.h"
#include "core/unicode.h"

namespace tessary {
namespace {

TEST(SharedLibrary, AMissingLibraryIsNamedWithTheLoadersReason) {
    // Neither candidate can be opened: the bare name goes through the loader's search path, the
    // absolute path is tried as it stands. With both failing, the message shows which failure is
    // kept.
    auto h = common::open_library("libexample", {"libtessary-absent-library.so.9", "/nonexistent/libexample.so"});
    ASSERT_FALSE(h);
    EXPECT_TRUE(h.error().starts_with("libexample 載入失敗：")) << h.error();
    // The first name's failure is the one told.
    EXPECT_NE(h.error().find("libtessary-absent-library.so.9"), std::string::npos) << h.error();
}

TEST(SharedLibrary, OnlyAMappingWithoutRoomIsMemoryThatRanOut) {
    // With room to spare (no limit here), a mapping that failed was refused for another reason.
    EXPECT_FALSE(common::loader_ran_out_of_memory("libicudata.so.72: failed to map segment from shared object"));
    // A file that was not found never reached the mapping step, so memory cannot be the reason.
    EXPECT_FALSE(common::loader_ran_out_of_memory("libx.so: cannot open shared object file: No such file or directory"));
    // Here the system's own reason ends the text, which settles the question whatever room the
    // process has.
    EXPECT_TRUE(common::loader_ran_out_of_memory("libx.so: failed to map segment from shared object: Cannot allocate memory"));
}

TEST(SharedLibrary, Sha256MatchesTheStandardVectors) {
    struct Case {
        std::vector<std::string> pieces;
        std::string hex;
    };
    // The empty list finishes a digest that was never updated. The third message is 28 + 28 = 56
    // bytes, so it checks that state carries over between updates, and its padding (one byte and
    // an eight-byte length, 65 in all) spills into a second 64-byte block. The last needs its
    // explicit length, or the string would end at the NUL.
    const std::vector<Case> cases = {
        {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {{"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {{"abcdbcdecdefdefgefghfghighij", "hijkijkljklmklmnlmnomnopnopq"},
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {{std::string("a\0b", 3)}, "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
    };
    for (const auto& c : cases) {
        auto digest = common::Sha256::start();
        ASSERT_TRUE(digest) << digest.error();
        for (const auto& p : c.pieces) digest->update(p);
        EXPECT_EQ(digest->hex_final(), c.hex);
    }
}

// The same text through ICU's own C++ string class, which the system used before.
std::string upper_by_class(const std::string& text) {
    // The length is passed so that a NUL inside the text survives; ill-formed bytes become U+FFFD
    // here, so the expected text holds replacement characters.
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result independent of the machine's own: under a Turkish one, "i"
    // would become "İ".
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}
std::string lower_by_class(const std::string& text) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

TEST(SharedLibrary, CaseMappingAgreesWithIcusStringClass) {
    // Chosen for mappings that are not one to one ("ŉ" grows from two bytes to three in upper
    // case), for a sigma whose lower case depends on its place in the word, and for broken or
    // cut-off UTF-8. The literal after \xff is split because the "b" of "broken" would otherwise
    // be read as another hex digit.
    const std::vector<std::string> texts = {
        "", "plain_ascii_Name", "straße", "ǅungla", "ΣΊΣΥΦΟΣ", "İstanbul", "ﬁnal", "ŉ",
        "half\xff" "broken\xc3", "\xe2\x82", "日本語テキスト", std::string("nul\0inside", 10), "ΑΣ ΑΣ.",
    };
    for (const auto& t : texts) {
        EXPECT_EQ(common::unicode_upper(t), upper_by_class(t)) << t;
        EXPECT_EQ(common::unicode_lower(t), lower_by_class(t)) << t;
    }
    // A fixed answer, so that the two routes agreeing on a wrong one would not pass.
    EXPECT_EQ(common::unicode_upper("straße"), "STRASSE");
}

TEST(SharedLibrary, CharacterPropertiesAndNames) {
    for (UChar32 c : {0x41, 0x61, 0x30, 0x5F, 0xDF, 0x3A3, 0x4E00, 0x1F600, 0x10FFFF})
        EXPECT_EQ(common::unicode_char_type(c), u_charType(c)) << c;
    EXPECT_EQ(common::unicode_char_from_name("LATIN SMALL LETTER A"), 0x61);
    // A corrected name (an alias), which the character-name lookup alone does not know.
    EXPECT_EQ(common::unicode_char_from_name("LATIN CAPITAL LETTER GHA"), 0x01A2);
    EXPECT_EQ(common::unicode_char_from_name("LATIN CAPITAL LETTER OI"), 0x01A2);
    EXPECT_EQ(common::unicode_char_from_name("NO SUCH CHARACTER NAME"), std::nullopt);
    // Read backwards as ICU's U8_PREV does: a two-byte letter, and a lone continuation byte.
    const std::string s = "a\xc3\xa9\xa9";
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    // The index is that of the byte already read, as the macro leaves it: from the 0xA9 at 2 the
    // call steps back to the lead byte 0xC3 at 1, and (0x03 << 6) | 0x29 gives 0xE9.
    int32_t at = 2;
    EXPECT_EQ(common::unicode_prev_char_safe_body(bytes, 0, &at, bytes[2], -3), 0xE9);
    EXPECT_EQ(at, 1);
    int32_t ours = 3;
    int32_t theirs = 3;
    // The byte at 3 follows a character that is already complete. ICU's own function sets both the
    // expected value and the expected index, so each call moves an index of its own.
    const UChar32 got = common::unicode_prev_char_safe_body(bytes, 0, &ours, bytes[3], -3);
    EXPECT_EQ(got, utf8_prevCharSafeBody(bytes, 0, &theirs, bytes[3], -3));
    EXPECT_EQ(ours, theirs);
}

TEST(SharedLibrary, LookAroundPatternsCompileAndMatch) {
    const auto& p = common::pcre_library();
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code* code = p.compile(reinterpret_cast<PCRE2_SPTR>("(?<=[a-z])(?=[A-Z])"), PCRE2_ZERO_TERMINATED,
                                 PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &off, nullptr);
    ASSERT_NE(code, nullptr);
    pcre2_match_data* md = p.match_data_create_from_pattern(code, nullptr);
    const std::string text = "fooBar";
    // A result of 1 means that only the whole match was set, as the pattern has no groups. Both
    // assertions have zero width, so the match is empty and starts at 3, between "o" and "B".
    ASSERT_EQ(p.match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, nullptr), 1);
    EXPECT_EQ(p.get_ovector_pointer(md)[0], 3u);
    p.match_data_free(md);
    p.code_free(code);
}

}  // namespace
}  // namespace tessary
