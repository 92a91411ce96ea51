#pragma once
// The nginx site for a large deployment: nginx serves the application's
// files itself and passes only the descriptor path to signing replicas
// (`vorn-publish serve`), trying the next replica when one fails.
#include <string>
#include <vector>

struct TNginxSite {
  std::string Root;            // absolute folder of the application's files
  std::string DescriptorPath = "/launch";
  std::vector<std::string> Replicas;  // HOST:PORT of each `serve`
  std::string Listen = "80";   // nginx's listen argument: PORT or ADDR:PORT
  std::string ServerName = "_";
  std::string Upstream = "vorn_publish";  // the upstream's name, unique per nginx
};

// The site configuration: an upstream block and a server block, to go into
// nginx's http block (sites-enabled/ on Debian). Raises Exception for a
// value that nginx would read as something else.
std::string NginxSiteConf(const TNginxSite& site);
