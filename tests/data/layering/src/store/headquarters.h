#pragma once
#include "store/field/local.h"
