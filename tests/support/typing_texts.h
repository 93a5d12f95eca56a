#pragma once

#include <string>
#include <vector>

namespace Support {

/// A text for each keyboard layout the typing tests use: capitals, symbols
/// on AltGr, the layout's own letters, and characters it lacks.
struct LayoutText {
    char const* layout;
    std::string text;
};

inline std::vector<LayoutText> const& layoutTexts() {
    static std::vector<LayoutText> const texts{
        {"de", "Grüße: Zoë @€{}[]\\|~ ÄÖÜß\tñ 中\nx"},
        {"fr", "Ça coûte 5 € à Noël; AZERTY & 123 @{}ß ñ 中\n"},
        {"us", "Hello, World! ~`!@#$%^&*()_+{}|:\"<>? é€\n"},
    };
    return texts;
}

} // namespace Support
