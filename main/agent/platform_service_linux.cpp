/*
 * Makes systemd the launch service here; each call hands the caller its own instance.
 */
#include "agent/systemd_service.h"

std::unique_ptr<LaunchService> LaunchService::platform() {
    return std::make_unique<SystemdService>();
}
