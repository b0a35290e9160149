#pragma once

#include "agent/classfile/Filter.h"

// The methods that "bci_filter.txt" in the settings directory keeps out of instrumentation and probes.

// The list loadBciFilter read: empty until then, and when the file is empty or missing.
const FilterList& bciFilterList();

// Reads "bci_filter.txt" (empty when it cannot be read) into the list, logging its text when it holds one.
void loadBciFilter();
