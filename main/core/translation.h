#pragma once

#include <string>

/// The user's language for the setup's sentences. The catalogues travel in
/// the bundle (Contents/Resources/locale), so the lookup works wherever the
/// app was put. Only the setup role translates: the helper's output is read
/// by tools and by support, in English.
namespace Translation {

/// Takes the language from the environment as every desktop program does
/// (LANGUAGE, then LC_ALL, LC_MESSAGES, LANG) and the catalogues from this
/// bundle. Until it is called every sentence stays English.
void useUserLanguage();

/// Whether the sentences are in a language written from right to left:
/// false for English, which is what a language without a catalogue reads.
bool rightToLeft();

/// `english` in the user's language, or `english` itself.
char const* tr(char const* english);

/// The form of a counted sentence that `count` takes in the user's language
/// (English: `one` for 1, `many` otherwise).
char const* counted(char const* one, char const* many, unsigned long count);

/// A sentence with its values put in, printf-style: the translated pattern
/// may reorder them ("%2$s").
std::string format(char const* pattern, ...) __attribute__((format(printf, 1, 2)));

/// Two sentences, already translated, one after the other.
std::string sentences(char const* first, char const* second);

} // namespace Translation
