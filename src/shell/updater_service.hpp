#pragma once
// The "updater" service: "check" asks the update endpoint for a newer signed
// release; "download_and_install" fetches the release that the last check found,
// reports its progress on the page's channel, verifies it and puts it in the
// program's place. The page then asks the process service to restart.

#include <filesystem>
#include <memory>

#include "shell/builder.hpp"
#include "shell/updater.hpp"

namespace vantrel {

// Downloads over https and replaces the running program's file.
Service updater_service();
// The same over another transfer, replacing `program`.
Service updater_service(std::shared_ptr<updater::Transfer> transfer, std::filesystem::path program);

}  // namespace vantrel
