// The binding layer every module includes.
#pragma once

#include "support/args.hpp"
#include "support/define.hpp"
#include "support/errors.hpp"
#include "support/objects.hpp"
#include "support/runtime.hpp"
#include "support/types.hpp"
