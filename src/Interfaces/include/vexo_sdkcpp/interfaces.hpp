// Every service interface of the SDK core, for code that implements or queries several.
#pragma once

#include "vexo_sdkcpp/acquisition.hpp"
#include "vexo_sdkcpp/callback_providers.hpp"
#include "vexo_sdkcpp/chip.hpp"
#include "vexo_sdkcpp/configuration.hpp"
#include "vexo_sdkcpp/connection.hpp"
#include "vexo_sdkcpp/enumeration.hpp"
#include "vexo_sdkcpp/exceptions.hpp"
#include "vexo_sdkcpp/hardware.hpp"
#include "vexo_sdkcpp/monitor.hpp"
#include "vexo_sdkcpp/service_base.hpp"
