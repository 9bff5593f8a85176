#pragma once
#include "hq/field/local.h"
