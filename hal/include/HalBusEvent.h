// Values the transports pass to their bus-event callbacks (arrival and removal of cameras).
#pragma once

#include <cstdint>

enum HALBusEvent : uint32_t {
    HAL_BUS_EVENT_NOTICE = 0,   // before every arrival and removal report (1394)
    HAL_BUS_EVENT_ARRIVAL = 1,
    HAL_BUS_EVENT_REMOVAL = 2,
    HAL_BUS_EVENT_BUS_ERROR = 3,
};

enum HALInterfaceType : uint32_t {
    HAL_INTERFACE_1394 = 0,
    HAL_INTERFACE_USB = 1,
    HAL_INTERFACE_GIGE = 2,
};
