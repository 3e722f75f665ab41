#pragma once
#include "String.h"

// Text a peer sent, fit for a log line or a control reply: control bytes become \xNN, a
// backslash \\ and a quote \" or \', so the text can neither end a line nor close a quoted value.
String peerText(const char* text, int length);
String peerText(const char* text);
String peerText(const String& text);
