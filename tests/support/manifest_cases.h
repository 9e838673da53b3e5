// Manifests that tests lay into export folders by hand, as tolm writes them.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tolm::test {

// The manifest of a run of job 1 of VM1 that failed after creating its
// folder: deletable once a newer backup succeeded.
inline std::string failedManifest() {
    return nlohmann::json{{"format", 1},
                          {"vm_name", "VM1"},
                          {"job_id", "1"},
                          {"started", "2020-01-01 02:00:00"},
                          {"started_unix", 1577844000},
                          {"complete", false},
                          {"outcome", "failed"}}
        .dump(2);
}

}  // namespace tolm::test
