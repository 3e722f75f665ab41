#pragma once
// Chief header of the service: strings, lists, buffers, logging, locks, events and threads.
#include "ByteBuffer.h"
#include "CritSection.h"
#include "Handle.h"
#include "Heap.h"
#include "ItemList.h"
#include "LogMessage.h"
#include "Parse.h"
#include "String.h"
