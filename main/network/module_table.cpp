// The one symbol libOrlaVistoNetwork exports.

#include "network/network_module.h"

extern "C" __attribute__((visibility("default"))) NetworkModule::Operations const orlavisto_network{
    OV_VERSION,        Network::validURL, Network::escaped,       Network::get,
    Network::download, Network::sha256,   Network::releaseThread,
};
