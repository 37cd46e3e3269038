/*
 * Sets up an event record and frees its data buffer on destruction.
 */
#include "media/events/Callback.h"

#include <cstdlib>

Callback::Callback(int32_t type_, int32_t value_)
    : type(type_)
    , value(value_)
{}

Callback::~Callback()
{
    std::free(data);
}
