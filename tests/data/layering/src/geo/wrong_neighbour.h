#pragma once
#include "core/text.h"
#include "regions/eligibility.h"
