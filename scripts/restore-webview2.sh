#!/usr/bin/env bash
# Fetches the WebView2 SDK (NuGet package Microsoft.Web.WebView2: WebView2.h and the loader DLL)
# that the Windows program is built with, by name through dotnet's own restore, into PREFIX
# (default build/webview2). Nothing of the package is kept in the source tree. Does nothing when
# the package is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

prefix=$(realpath -m "${1:-build/webview2}")
version=$(sed -n 's/.*Include="Microsoft.Web.WebView2" Version="\([^"]*\)".*/\1/p' deps/webview2/webview2.csproj)
package="$prefix/packages/microsoft.web.webview2/$version"
[ -f "$package/build/native/include/WebView2.h" ] && exit 0

command -v dotnet >/dev/null || { echo "restore-webview2.sh: the dotnet SDK is needed to fetch the WebView2 SDK" >&2; exit 1; }
export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
# The project targets the installed SDK's own framework, so no targeting pack is fetched. Its obj
# folder goes to the build folder too, so the source tree stays clean.
framework=net$(dotnet --version | cut -d. -f1).0
dotnet restore deps/webview2/webview2.csproj --packages "$prefix/packages" -p:TargetFramework="$framework" \
  -p:BaseIntermediateOutputPath="$prefix/obj/" -p:MSBuildProjectExtensionsPath="$prefix/obj/" --verbosity quiet
test -f "$package/build/native/include/WebView2.h"
test -f "$package/build/native/x64/WebView2Loader.dll"
echo "WebView2 SDK $version in $package"
