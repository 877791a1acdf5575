// The JSON writer: separators in nested containers, and strings escaped so
// that any bytes a device or a file gave become valid JSON in valid UTF-8.
#include <gtest/gtest.h>

#include "JsonWriter.h"

TEST(JsonWriter, QuotesEveryKindOfText) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"say \"hi\" \\ /", R"("say \"hi\" \\ /")"},
        {"a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"\x01\x1f\x7f", R"("\u0001\u001f\u007f")"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82\""},
        // Not UTF-8: a lone byte, a cut sequence, an overlong form, a surrogate.
        {"\xff", R"("\u00ff")"},
        {"a\xc3", R"("a\u00c3")"},
        {"\xc0\x80", R"("\u00c0\u0080")"},
        {"\xed\xa0\x80", R"("\u00ed\u00a0\u0080")"},
    };
    for (const Case& c : cases) EXPECT_EQ(JsonWriter::quote(c.in), c.out) << c.in;
}

TEST(JsonWriter, PlacesSeparatorsInNestedContainers) {
    JsonWriter w;
    w.beginObject();
    w.key("list").beginArray().value(1).value("two").beginObject().endObject().endArray();
    w.key("empty").beginArray().endArray();
    w.key("flag").value(true).key("none").null();
    w.key("big").value(static_cast<uint64_t>(4294967295u)).key("neg").value(-3);
    w.endObject();
    EXPECT_EQ(
        w.text(),
        R"({"list":[1,"two",{}],"empty":[],"flag":true,"none":null,"big":4294967295,"neg":-3})");
}
