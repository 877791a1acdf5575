/*
 * Draws a one-line progress bar or dot spinner on the message stream and prints info and error
 * lines. Both drawings overwrite themselves with carriage returns, and neither is drawn when the
 * stream is not a terminal, so redirected output holds only messages. Info text, bar and spinner
 * share the stream chosen by setMessagesToStderr, while errors always go to standard error.
 */
#include "CLI_Display.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// One spinner position for the whole process, so successive displays continue it.
unsigned char spinnerFrame = 0;

const char* const kSpinnerFrames[8] = {".", "..", "...", "....", ".....", "....", "...", ".."};
const char kBar[] = "=====================================================================";
constexpr int kBarLength = sizeof kBar - 1;  // 69
// A label that would leave the bar narrower than this is cut to keep it.
constexpr int kMinimumBarWidth = 10;

// True only when the stream is attached to a terminal, so pipes and files get no drawing.
bool drawing(FILE* stream) {
    return isatty(fileno(stream)) == 1;
}

void clearLine(FILE* stream) {
    // Returns to column 0, writes 88 spaces and returns again, which blanks a bar or spinner drawn
    // earlier.
    fprintf(stream, "\r%*s\r", 88, " ");
}

}  // namespace

CLI_Display::CLI_Display() {
    // Unbuffered streams make each carriage-return redraw appear at once instead of waiting for a
    // newline.
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
}

void CLI_Display::display_progress(bool show) {
    if (!drawing(messageStream()) || show) return;
    clearLine(messageStream());
}

void CLI_Display::update_progress(double fraction, const char* label) {
    FILE* out = messageStream();
    if (!drawing(out)) return;
    if (!(fraction >= 0.0)) fraction = 0.0;  // also catches NaN
    if (fraction > 1.0) fraction = 1.0;
    int width = kBarLength;
    int labelLength = 0;
    if (label) {
        size_t length = strlen(label);
        int longest = kBarLength - 4 - kMinimumBarWidth;
        // Example: a 70-character label is cut to 55 and leaves a 10-wide bar, while a
        // 20-character label stays whole and leaves a 45-wide bar.
        labelLength =
            length > static_cast<size_t>(longest) && kBarLength - 4 - static_cast<int>(length) <= 0
                ? longest
                : static_cast<int>(length);
        width = kBarLength - labelLength - 4;
    }
    // Both values round down: at fraction 0.5 the 69-wide bar fills 34 columns, and a fraction of
    // 0.456 shows 45%.
    int filled = static_cast<int>(width * fraction);
    int percent = static_cast<int>(fraction * 100);
    if (label)
        fprintf(out, "\r (%.*s) [%.*s>%*s] (%3d%% ) ", labelLength, label, filled, kBar,
                width - filled - 1, "", percent);
    else
        fprintf(out, "\r[%.*s>%*s] (%3d%% ) ", filled, kBar, width - filled - 1, "", percent);
}

void CLI_Display::update_spinner(bool active, const char* label) {
    FILE* out = messageStream();
    if (!drawing(out)) return;
    if (!active) {
        clearLine(out);
        return;
    }
    const char* frame = kSpinnerFrames[spinnerFrame % 8];
    if (label)
        fprintf(out, "\r (%s) %s      \r", label, frame);
    else
        fprintf(out, "\r %s      \r", frame);
    spinnerFrame = static_cast<unsigned char>((spinnerFrame + 1) % 8);
}

void CLI_Display::info_message(const char* text) {
    fprintf(messageStream(), "%s\n", text);
}

void CLI_Display::error_message(const char* text) {
    fprintf(stderr, "%s\n", text);
}
