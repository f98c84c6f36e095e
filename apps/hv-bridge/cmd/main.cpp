// hv-bridge: the cloud-facing service. It takes no arguments; everything
// comes from its configuration file and the HV_BRIDGE_* environment.

#include "bridge/bridge.hpp"

int main(int argc, char**) { return common::service::Main(bridge::Describe(), argc); }
