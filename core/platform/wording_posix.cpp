// The texts that are true here: the vault's key lies in a private file of the
// user's, randomness is the kernel's, copied secrets carry the clipboard
// managers' secret hint, downloads carry their origin in extended attributes
// (which no program here turns into a warning or a protected view), the
// self-extracting stub is an ELF program named varlo-sfx, the desktop has a
// Trash rather than a Recycle Bin and nothing of Windows 11's menus, and a
// security key asks for its touch by flashing.
#include "core/platform/wording.h"

#include <algorithm>

namespace varlo::platform {

namespace {

constexpr std::pair<std::string_view, std::string_view> TEXTS[] = {
    {"Hasła są zaszyfrowane przez Windows (DPAPI) - odczyta je tylko Twoje konto na tym "
     "komputerze{0}.\r\nPlik: {1}",
     "Hasła są zaszyfrowane kluczem z prywatnego pliku Twojego konta - odczyta je tylko Twoje "
     "konto na tym komputerze{0}.\r\nPlik: {1}"},
    {"Pole hasła jest puste. Usunąć hasło główne sejfu (zostanie sama ochrona DPAPI)?",
     "Pole hasła jest puste. Usunąć hasło główne sejfu (zostanie sama ochrona kluczem z pliku "
     "konta)?"},
    {"DPAPI: {} - sejf haseł pochodzi z innego konta Windows?",
     "Klucz sejfu: {} - sejf haseł pochodzi z innego konta albo komputera?"},
    {"{0}\n\nHasło z 6 słów ({1} bitów). Skopiować je do schowka?\n(Schowek wyczyści się po 60 "
     "s; hasło nie trafi do historii Win+V.)",
     "{0}\n\nHasło z 6 słów ({1} bitów). Skopiować je do schowka?\n(Schowek wyczyści się po 60 "
     "s; hasło jest oznaczone dla historii schowka jako tajne.)"},
    {"Poruszaj myszą w polu. Zebrane próbki uzupełnią losowość Windows.",
     "Poruszaj myszą w polu. Zebrane próbki uzupełnią losowość systemu."},
    {"Po spakowaniu i sprawdzeniu archiwum pliki źródłowe zostaną usunięte (bez kosza). "
     "Kontynuować?",
     "Po spakowaniu i sprawdzeniu archiwum pliki źródłowe zostaną usunięte na stałe (nie trafią "
     "do kosza). Kontynuować?"},
    {"Pakowanie - dotknij klucza FIDO2, gdy Windows poprosi",
     "Pakowanie - dotknij klucza FIDO2, gdy zamiga"},
    {"Archiwum pochodzi z internetu - znacznik Mark-of-the-Web przeniesiono na {0} (Windows "
     "ostrzeże przed ich uruchomieniem).",
     "Archiwum pochodzi z internetu - znacznik pochodzenia (adres pobrania) przeniesiono na {0}."},
    {"\r\nPlik .exe może zostać zablokowany przez SmartScreen i serwery poczty - przekazuj go na "
     "nośniku.",
     "\r\nPlik .exe może zostać zablokowany przez serwery poczty - przekazuj go na nośniku."},
    {"Brak modułu SFX (varlo-sfx.exe) obok programu.",
     "Brak modułu SFX (varlo-sfx) obok programu."},
    {"Ten typ pliku otworzy domyślny program - kliknij „Otwórz w programie…”.\r\nPlik trafi do "
     "folderu tymczasowego ze znacznikiem Mark-of-the-Web, więc Office\r\ni czytniki PDF otworzą "
     "go w trybie chronionym.",
     "Ten typ pliku otworzy domyślny program - kliknij „Otwórz w programie…”.\r\nPlik trafi do "
     "folderu tymczasowego, ze znacznikiem pochodzenia, jeśli ma go archiwum."},
    {"Dodano Varlo do menu kontekstowego (prawy przycisk myszy).\n\nW Windows 11 polecenia są "
     "pod „Pokaż więcej opcji” (Shift+F10).",
     "Dodano Varlo do menu kontekstowego (prawy przycisk myszy)."},
    {"Nie można utworzyć klucza {} (kod {}).", "Nie można utworzyć {} (kod {})."},
};

}  // namespace

std::string_view platform_text(std::string_view windows_text) {
    const auto* it = std::find_if(std::begin(TEXTS), std::end(TEXTS),
                                  [&](const auto& t) { return t.first == windows_text; });
    return it == std::end(TEXTS) ? windows_text : it->second;
}

std::span<const std::pair<std::string_view, std::string_view>> platform_texts() {
    return TEXTS;
}

}  // namespace varlo::platform
