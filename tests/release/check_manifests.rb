# Checks, offline, what the release's manifests promise and a registry or package manager would
# refuse or get wrong: names and description within the MCP registry's rules, one version
# everywhere, every hash equal to the built file's, every URL following the release pattern, the
# npm launcher's mcpName equal to the registry name, and each file parsing in its own format.
#
#   ruby tests/release/check_manifests.rb DIST VERSION
require "digest"
require "json"
require "open3"
require "yaml"

dist, version = ARGV
abort "usage: check_manifests.rb DIST VERSION" unless dist && version
project = JSON.parse(File.read(File.join(__dir__, "../../packaging/project.json")))
$failures = []
def check(what, ok)
  $failures << what unless ok
end

def sha256(path) = Digest::SHA256.file(path).hexdigest
def release_url(project, version, file)
  project["releaseUrl"].gsub("{version}", version).gsub("{file}", file)
end

# The MCP registry entry.
server = JSON.parse(File.read(File.join(dist, "server.json")))
check "server.json: name in reverse-DNS form with one /",
      server["name"].match?(%r{\A[a-zA-Z0-9.-]+/[a-zA-Z0-9._-]+\z})
check "server.json: description of 1 to 100 characters", (1..100).cover?(server["description"].length)
check "server.json: version", server["version"] == version
check "server.json: schema 2025-12-11", server["$schema"].include?("/2025-12-11/")
npm = server["packages"].find { |p| p["registryType"] == "npm" }
check "server.json: an npm package", npm
if npm
  check "server.json: npm version", npm["version"] == version
  check "server.json: npm package argument mcp", npm["packageArguments"] == [{ "type" => "positional", "value" => "mcp" }]
  token = npm["environmentVariables"]&.find { |v| v["name"] == "TOLVEX_API_TOKEN" }
  check "server.json: TOLVEX_API_TOKEN an optional secret",
        token && token["isRequired"] == false && token["isSecret"] == true
  check "server.json: its description says a saved login is used", token && token["description"].include?("tolvex login")
  launcher = File.join(dist, "#{npm['identifier']}-#{version}.tgz")
  if File.exist?(launcher)
    manifest, status = Open3.capture2("tar", "-xzOf", launcher, "package/package.json")
    check "npm launcher: package.json readable", status.success?
    package = JSON.parse(manifest)
    check "npm launcher: mcpName equal to the registry name", package["mcpName"] == server["name"]
    check "npm launcher: version", package["version"] == version
  else
    check "npm launcher: #{launcher} exists", false
  end
end
server["packages"].select { |p| p["registryType"] == "mcpb" }.each do |bundle|
  file = "tolvex-#{version}.mcpb"
  check "server.json: bundle URL", bundle["identifier"] == release_url(project, version, file)
  check "server.json: bundle version", bundle["version"] == version
  check "server.json: bundle hash", bundle["fileSha256"] == sha256(File.join(dist, file))
end
check "server.json: the bundle listed when it was built",
      server["packages"].any? { |p| p["registryType"] == "mcpb" } ||
      !File.exist?(File.join(dist, "tolvex-#{version}.mcpb"))

# Homebrew.
source = "tolvex-#{version}-source.tar.gz"
formula = File.join(dist, "tolvex.rb")
_, status = Open3.capture2e("ruby", "-c", formula)
check "tolvex.rb: ruby -c", status.success?
text = File.read(formula)
check "tolvex.rb: url", text.include?(%(url "#{release_url(project, version, source)}"))
check "tolvex.rb: sha256", text.include?(%(sha256 "#{sha256(File.join(dist, source))}"))

# winget and Scoop: the Windows zip.
zip = "tolvex-#{version}-win32-x64.zip"
zip_sha256 = sha256(File.join(dist, zip))
winget = Dir[File.join(dist, "winget", "*.yaml")].to_h { |f| [File.basename(f), YAML.safe_load_file(f)] }
check "winget: three manifests", winget.size == 3
winget.each { |name, m| check "winget #{name}: version", m["PackageVersion"] == version }
installer = winget["Tolvex.Tolvex.installer.yaml"] || {}
check "winget: nested portable tolvex.exe with the alias tolvex",
      installer["NestedInstallerType"] == "portable" &&
      installer["NestedInstallerFiles"] == [{ "RelativeFilePath" => "tolvex.exe", "PortableCommandAlias" => "tolvex" }]
(installer["Installers"] || []).each do |i|
  check "winget: InstallerUrl", i["InstallerUrl"] == release_url(project, version, zip)
  check "winget: InstallerSha256", i["InstallerSha256"] == zip_sha256.upcase
end
scoop = JSON.parse(File.read(File.join(dist, "scoop", "tolvex.json")))
check "scoop: version", scoop["version"] == version
x64 = scoop.dig("architecture", "64bit") || {}
check "scoop: url", x64["url"] == release_url(project, version, zip)
check "scoop: hash", x64["hash"] == zip_sha256
check "scoop: bin", scoop["bin"] == "tolvex.exe"
check "scoop: autoupdate follows the release pattern",
      scoop.dig("autoupdate", "architecture", "64bit", "url") ==
      release_url(project, "$version", "tolvex-$version-win32-x64.zip")
check "scoop: checkver", scoop["checkver"]

if $failures.empty?
  puts "manifests: server.json, tolvex.rb, winget and scoop hold for #{version}"
else
  $failures.each { |f| warn "manifests: wrong: #{f}" }
  exit 1
end
