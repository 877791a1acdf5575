// A small JSON writer for the machine-readable output (--json): one document
// built in order, commas placed by the writer, every string escaped so the
// result is valid JSON (and valid UTF-8) whatever bytes a device or a file
// gave us.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class JsonWriter {
  public:
    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    // The member name of the next value inside an object.
    JsonWriter& key(const std::string& name);
    JsonWriter& value(const std::string& text);
    JsonWriter& value(const char* text);
    JsonWriter& value(uint64_t number);
    JsonWriter& value(int64_t number);
    JsonWriter& value(uint32_t number) { return value(static_cast<uint64_t>(number)); }
    JsonWriter& value(int number) { return value(static_cast<int64_t>(number)); }
    JsonWriter& value(bool flag);
    JsonWriter& null();

    const std::string& text() const { return out_; }

    // `text` as a JSON string literal, quotes included. Control characters
    // and the two specials are escaped; bytes that are not part of a valid
    // UTF-8 sequence are taken as Latin-1 and written as \u00XX.
    static std::string quote(const std::string& text);

  private:
    void separate();

    std::string out_;
    // Per open container: whether it already holds a member.
    std::vector<bool> filled_;
    bool afterKey_ = false;
};
