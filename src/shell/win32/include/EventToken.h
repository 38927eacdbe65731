// WebView2.h includes <EventToken.h> by its Windows SDK spelling; mingw-w64 ships it in lower case.
#pragma once
#include <eventtoken.h>
