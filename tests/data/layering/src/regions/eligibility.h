#pragma once
#include <string>

#include "core/text.h"
