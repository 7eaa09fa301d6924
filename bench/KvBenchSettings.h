// The settings file a user has after some use, in the program's own format (its settings codec
// and secret store): sender, server, a login with its stored password, and a recipient list of the
// given length. Program text is cp1251: the recipients' names are Cyrillic as they would be.
#pragma once

#include <cstdio>
#include <string>
#include <utility>

#include <sys/stat.h>

#include "KvIniFile.h"
#include "KvSecretStore.h"
#include "SpecUtils.h"

namespace kvbench {

// Written into <configHome>/korvata, where the program looks with XDG_CONFIG_HOME=configHome.
inline void WriteSettings(const std::string& configHome, int recipients)
{
    const std::string dir = configHome + "/korvata";
    ::mkdir(dir.c_str(), 0700);
    kv::TIniFile ini(dir + "/korvata.ini");
    kv::TKvSecretStore secrets(dir);
    const char* section = "OPTIONS";
    const std::string name = "\xc8\xe2\xe0\xed \xcf\xe5\xf2\xf0\xee\xe2"; // "Иван Петров"
    ini.BeginUpdate();
    ini.WriteString(section, "Auth", "1");
    ini.WriteString(section, "SaveAsHTML", "1");
    const std::pair<const char*, std::string> fields[] = {
        {"4", "ivan.petrov@example.org"},
        {"5", name},
        {"8", "smtp.example.org"},
        {"9", "587"},
        {"10", "6000"},
        {"11", "\xcf\xf0\xe8\xe3\xeb\xe0\xf8\xe5\xed\xe8\xe5"}, // "Приглашение"
        {"16", "ivan.petrov@example.org"},
    };
    for (const auto& [key, value] : fields)
        ini.WriteString(section, key, kv::EncodeSetting(value));
    const std::string password = secrets.Protect("correct horse battery staple");
    ini.WriteString(section, "17", password);
    ini.WriteString(section, "18", password);
    ini.WriteInteger(section, "TCOUNT", recipients);
    for (int k = 0; k < recipients; ++k) {
        char entry[128];
        std::snprintf(entry, sizeof entry, "reader%d@example.org [%s %d]", k, name.c_str(), k);
        char key[16];
        std::snprintf(key, sizeof key, "T%d", k);
        ini.WriteString(section, key, kv::EncodeSetting(entry));
    }
    ini.EndUpdate();
}

} // namespace kvbench
