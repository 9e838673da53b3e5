// The texts shared by the encoding tests on Linux and under Wine: a VM name
// outside ASCII that code page 850 holds, and a German error message.
#pragma once

#include <string>

namespace tolm::test {

inline const std::string kBuero = "B\u00FCro-Server";
// A checkpoint failure in German, long enough for the console to break it.
inline const std::string kGermanMessage =
    "'" + kBuero +
    "' konnte keinen Pr\u00FCfpunktvorgang starten, weil der Volumeschattenkopie-Dienst des "
    "Gastbetriebssystems nicht geantwortet hat.\nDie Integrationsdienste des Gasts sind nicht "
    "bereit.";

}  // namespace tolm::test
