#include "daemon/config/ini_file.h"

#include "config_env.h"

#include <gtest/gtest.h>

#include <climits>

using cv5::daemon::CIniFile;

namespace {

QString q(const char16_t* s) {
    return QString::fromUtf16(s);
}

struct EscapeCase {
    const char16_t* stored;
    const char16_t* decoded;
};

// The stored value is written as it stands in the file; the expectation is what a caller reads.
TEST(IniEscapes, TenReplacementsInTheirOrder) {
    const EscapeCase cases[] = {
        {u"a\\nb", u"a\nb"}, // escape to control character
        {u"a\\rb", u"a\rb"},
        {u"a\\tb", u"a\tb"},
        {u"a\\\\nb", u"a\\nb"}, // a doubled backslash keeps backslash and letter
        {u"a\\\\rb\\\\tc", u"a\\rb\\tc"},
        {u"a\\\\\\\\b", u"a\\b"},       // a run of four ends as one
        {u"a\\\\b", u"a\\b"},           // two
        {u"a\\\\\\b", u"a\\b"},         // three
        {u"\\\\\\\\\\\\\\\\\\", u"\\"}, // nine
        {u"a\\b", u"a\\b"},             // a single backslash before anything else stays
        {u"\\", u"\\"},
        {u"C:\\\\temp\\\\new", u"C:\\temp\\new"},
        {u"C:\\temp\\new", u"C:\temp\new"}, // what happens to an unescaped Windows path
        {u"x\u0001y", u"x\\ry"},            // the placeholder itself is not passed through
        {u"plain", u"plain"},
    };
    for (const EscapeCase& c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.stored).toStdString());
        EXPECT_EQ(CIniFile::decodeEscapes(q(c.stored)), q(c.decoded));
        // And the same through a parsed line.
        CIniFile ini;
        ASSERT_TRUE(ini.parse(q(u"[s]\r\nk=") + q(c.stored) + q(u"\r\n")));
        EXPECT_EQ(ini.string("s", "k"), q(c.decoded));
    }
}

TEST(IniParse, LineRuleWithMixedCrLfAndLf) {
    CIniFile ini;
    // While a CR LF is still ahead, a lone LF is part of the line: "a" gets "1\nb=2" as its value.
    // After the last CR LF, single LFs end lines.
    ASSERT_TRUE(ini.parse(u"[s]\r\na=1\nb=2\r\nc=3\nd=4\n\ne=5"));
    EXPECT_EQ(ini.string("s", "a"), u"1\nb=2");
    EXPECT_TRUE(CIniFile::isAbsent(ini.string("s", "b")));
    EXPECT_EQ(ini.string("s", "c"), u"3");
    EXPECT_EQ(ini.string("s", "d"), u"4");
    EXPECT_EQ(ini.string("s", "e"), u"5"); // the last line needs no terminator

    CIniFile lfOnly;
    ASSERT_TRUE(lfOnly.parse(u"[s]\nx=1\ny=2\n"));
    EXPECT_EQ(lfOnly.string("s", "y"), u"2");
}

TEST(IniParse, LinesKeysAndHeaders) {
    CIniFile ini;
    ASSERT_TRUE(ini.parse(u"; comment\r\n"
                          u"  \t[First] trailing ] text]\r\n"
                          u"# key=not read\r\n"
                          u"\t key one \t= value with blanks \r\n"
                          u"no equals sign here\r\n"
                          u"   \t \r\n"
                          u"k=a=b\r\n"
                          u"[second]\r\n"
                          u"K=upper\r\n"));
    ASSERT_EQ(ini.sections().size(), 2u);
    // The name runs to the last "]" of the line.
    EXPECT_EQ(ini.sections()[0].name(), u"First] trailing ] text");
    const QString first = QStringLiteral("First] trailing ] text");
    EXPECT_EQ(ini.string(first, "key one"), u" value with blanks ");
    EXPECT_EQ(ini.string(first, "k"), u"a=b");
    EXPECT_TRUE(CIniFile::isAbsent(ini.string(first, "# key")));
    // Names and keys are case-sensitive.
    EXPECT_EQ(ini.string("second", "K"), u"upper");
    EXPECT_TRUE(CIniFile::isAbsent(ini.string("second", "k")));
    EXPECT_EQ(ini.section("Second"), nullptr);
}

TEST(IniParse, RepeatedSectionContinuesAndDuplicateKeyFails) {
    CIniFile ini;
    ASSERT_TRUE(ini.parse(u"[a]\r\nx=1\r\n[b]\r\ny=2\r\n[a]\r\nz=3\r\n"));
    ASSERT_EQ(ini.sections().size(), 2u);
    ASSERT_NE(ini.section("a"), nullptr);
    EXPECT_EQ(ini.section("a")->entries().size(), 2u);
    EXPECT_EQ(ini.string("a", "z"), u"3");

    // The same key again, even across a repeated header, fails; what came before the line stays.
    CIniFile dup;
    EXPECT_FALSE(dup.parse(u"[a]\r\nx=1\r\n[b]\r\ny=2\r\n[a]\r\n x =3\r\nw=4\r\n"));
    EXPECT_EQ(dup.errorLine(), 6);
    EXPECT_EQ(dup.string("a", "x"), u"1");
    EXPECT_EQ(dup.string("b", "y"), u"2");
    EXPECT_TRUE(CIniFile::isAbsent(dup.string("a", "w")));
    EXPECT_TRUE(dup.errorText().contains(u"duplicate key"));
}

// The two cases the format leaves open, decided here: a key line before the first header is ignored;
// a header without "]" fails the parse.
TEST(IniParse, OpenCasesAndFailingHeaders) {
    CIniFile before;
    ASSERT_TRUE(before.parse(u"orphan=1\r\norphan=2\r\n[s]\r\nk=v\r\n"));
    EXPECT_EQ(before.sections().size(), 1u);
    EXPECT_EQ(before.string("s", "k"), u"v");

    CIniFile unclosed;
    EXPECT_FALSE(unclosed.parse(u"[s]\r\nk=v\r\n[broken\r\nafter=1\r\n"));
    EXPECT_EQ(unclosed.errorLine(), 3);
    EXPECT_EQ(unclosed.string("s", "k"), u"v");
    EXPECT_TRUE(CIniFile::isAbsent(unclosed.string("s", "after")));

    CIniFile empty;
    EXPECT_FALSE(empty.parse(u"[]\r\nk=v\r\n"));
    EXPECT_EQ(empty.errorLine(), 1);

    // A new parse starts from an empty document.
    EXPECT_TRUE(unclosed.parse(u"[t]\r\n"));
    EXPECT_EQ(unclosed.section("s"), nullptr);
    EXPECT_TRUE(unclosed.errorText().isEmpty());
}

TEST(IniParse, TypedReads) {
    CIniFile ini;
    ASSERT_TRUE(ini.parse(u"[s]\r\n"
                          u"one=1\r\none_blanks= \t1\t \r\none_text=1 \r\ntrue=true\r\ntwo=2\r\n"
                          u"num= -42abc\r\nplus=+7\r\nabc=abc\r\nbig=99999999999\r\nsmall=-99999999999\r\n"
                          u"sign=-\r\n"));
    EXPECT_TRUE(ini.boolean("s", "one"));
    EXPECT_TRUE(ini.boolean("s", "one_blanks"));
    EXPECT_TRUE(ini.boolean("s", "one_text"));
    EXPECT_FALSE(ini.boolean("s", "true"));
    EXPECT_FALSE(ini.boolean("s", "two"));
    EXPECT_FALSE(ini.boolean("s", "missing"));
    EXPECT_EQ(ini.integer("s", "num"), -42);
    EXPECT_EQ(ini.integer("s", "plus"), 7);
    EXPECT_EQ(ini.integer("s", "abc"), 0);
    EXPECT_EQ(ini.integer("s", "sign"), 0);
    EXPECT_EQ(ini.integer("s", "big"), INT_MAX);
    EXPECT_EQ(ini.integer("s", "small"), INT_MIN);
    EXPECT_EQ(ini.integer("s", "missing"), 0);
    EXPECT_EQ(ini.integer("nosection", "num"), 0);
    EXPECT_EQ(ini.string("nosection", "num"), u"DEFAULT_F94174A7C1D94A0E9D57739193CF18CC");
}

struct EncodingCase {
    const char* name;
    std::string bytes;
    bool loads;
};

TEST(IniLoad, EncodingsFromTheFirstBytes) {
    // "[s]\r\nk=Grüße €\r\n" in each encoding.
    const std::u16string text = u"[s]\r\nk=Grüße €\r\n";
    std::string utf16le = "\xFF\xFE";
    std::string utf16be = "\xFE\xFF";
    for (char16_t c : text) {
        utf16le += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
        utf16be += {static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)};
    }
    const EncodingCase cases[] = {
        {"UTF-16LE with mark", utf16le, true},
        {"UTF-8 with mark", "\xEF\xBB\xBF[s]\r\nk=Gr\xC3\xBC\xC3\x9F\x65 \xE2\x82\xAC\r\n", true},
        {"ANSI", "[s]\r\nk=Gr\xFC\xDF\x65 \x80\r\n", true},
        {"UTF-16BE refused", utf16be, false},
        {"UTF-8 mark, bad sequence", "\xEF\xBB\xBF[s]\r\nk=\xC3\r\n", false},
        {"empty file", "", false},
        {"mark only", "\xEF\xBB\xBF", false},
        {"UTF-16LE mark only", "\xFF\xFE", false},
    };
    cv5test::ConfigEnv env;
    for (const EncodingCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = env.path() / "file.ini";
        cv5test::ConfigEnv::writeFile(file, c.bytes);
        CIniFile ini;
        EXPECT_EQ(ini.load(file), c.loads) << ini.errorText().toStdString();
        if (c.loads)
            EXPECT_EQ(ini.string("s", "k"), QString::fromUtf16(u"Grüße €"));
        else
            EXPECT_FALSE(ini.errorText().isEmpty());
    }
    CIniFile missing;
    EXPECT_FALSE(missing.load(env.path() / "nothing-here.ini"));
}

// A file at the size limit is read; one byte more and it is refused unread.
TEST(IniLoad, SizeLimit) {
    cv5test::ConfigEnv env;
    const auto file = env.path() / "big.ini";
    const std::string head = "[s]\r\nk=v\r\n;";
    for (const std::size_t size : {CIniFile::kMaxFileBytes, CIniFile::kMaxFileBytes + 1}) {
        SCOPED_TRACE(size);
        cv5test::ConfigEnv::writeFile(file, head + std::string(size - head.size(), 'x'));
        CIniFile ini;
        const bool loaded = ini.load(file);
        EXPECT_EQ(loaded, size == CIniFile::kMaxFileBytes) << ini.errorText().toStdString();
        if (!loaded)
            EXPECT_TRUE(ini.errorText().contains(u"larger than")) << ini.errorText().toStdString();
    }
}

TEST(IniLoad, TextEndsAtItsFirstNul) {
    CIniFile ini;
    ASSERT_TRUE(ini.loadBytes(std::string_view("[s]\r\nk=v\r\n\0[t]\r\n", 15)));
    EXPECT_EQ(ini.section("t"), nullptr);
    EXPECT_FALSE(ini.loadBytes(std::string_view("\0[s]", 4)));
}

} // namespace
