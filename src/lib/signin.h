// The page's "login": "signing-in", the sign-in against the service (src/credentials/login.h),
// then the login kept and the boost started, or "login" with the reason.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/credentials/machine_id.h"
#include "platform/runtime/runtime.h"
#include "src/state/app.h"

namespace tarnwick {

// `machine_id_files` are read on every sign-in for the device identifier.
platform::Task<void> login_task(App app, std::string email, std::string password, bool remember,
                                std::vector<std::filesystem::path> machine_id_files =
                                    platform::credentials::default_machine_id_files());

}  // namespace tarnwick
