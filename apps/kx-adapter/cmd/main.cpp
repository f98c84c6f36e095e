// kx-adapter: the platform-facing service. Takes no arguments; reads
// /etc/halvern/kx-adapter/kx-adapter.yaml and the KX_ADAPTER_* environment.

#include "adapter/adapter.hpp"

int main(int argc, char**) { return common::service::Main(adapter::Describe(), argc); }
