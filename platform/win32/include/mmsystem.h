// The multimedia services the system calls: the timer's time.
#pragma once

#include <minwindef.h>
#include <timeapi.h>
