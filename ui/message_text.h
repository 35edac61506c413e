// A message as the programs name it: its language key and the English text used when the language
// file has none.
#pragma once

namespace cv5::ui {

struct MessageText {
    int key;
    const char16_t* text;
};

} // namespace cv5::ui
