# Settings of the build. Every value can be changed at configure time (-D...), and the programs
# read an override file on top (see Platform/Config). The defaults point at the local stand-in
# for everything that is our own service; third-party services keep their real domains.

set(QUELMO_BACKEND_URL "http://127.0.0.1:54321" CACHE STRING "Hosted backend project URL")
set(QUELMO_ANON_KEY
  "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpc3MiOiJxdWVsbW8tc3RhbmRpbiIsInJlZiI6ImxvY2FsIiwicm9sZSI6ImFub24iLCJpYXQiOjE3NjUwMDAwMDAsImV4cCI6MjA4MDAwMDAwMH0.c3RhbmRpbi1hbm9uLWtleS1ub3QtYS1zZWNyZXQtMDAw"
  CACHE STRING "Anonymous API key of the backend project (public by design)")
set(QUELMO_WEB_URL "https://quelmo.example" CACHE STRING "The service's web site (sign-in page host)")
set(QUELMO_OAUTH_CLIENT_ID "000000000000-quelmo.apps.googleusercontent.com"
  CACHE STRING "OAuth client id of the sign-in provider")
set(QUELMO_FAVICON_BASE_URL "https://www.google.com" CACHE STRING "Public favicon service")
set(QUELMO_FILTERING_RESOLVER_BASE_URL "https://127.0.0.1:54322/dns-query/"
  CACHE STRING "Filtering DoH resolver; the client id is appended")
set(QUELMO_PUBLIC_RESOLVER_URL "https://cloudflare-dns.com/dns-query" CACHE STRING "Public DoH resolver by name")
set(QUELMO_PUBLIC_RESOLVER_IP_URL "https://1.1.1.1/dns-query" CACHE STRING "Public DoH resolver by address")
# The DNS proxy finds its upstream resolvers' addresses by plain DNS to these (address or
# address:port), never through the machine's resolver, which points at the proxy itself.
set(QUELMO_BOOTSTRAP_SERVERS "1.1.1.1;1.0.0.1;2606:4700:4700::1111;2606:4700:4700::1001"
  CACHE STRING "Bootstrap DNS servers of the DNS proxy: the public resolver's addresses")
set(QUELMO_PASSTHROUGH_DOMAINS "supabase.co;supabase.com;quelmo.example"
  CACHE STRING "Domains resolved by the public resolver first and never cached")
set(QUELMO_WEBSOCKET_HOST "ws.quelmo.example" CACHE STRING "Command channel TLS name and Host header")
set(QUELMO_WEBSOCKET_ADDRESS "127.0.0.1" CACHE STRING "Command channel IPv4 address")
set(QUELMO_WEBSOCKET_PORT "443" CACHE STRING "Command channel port")
# One per role, in this order: our web domain, the backend's hosting domain, the backend
# company's domain, the sign-in provider's accounts and API domains, the push service and its
# CDN alias, the public DoH resolver and its company, the in-app purchase service.
set(QUELMO_REQUIRED_DOMAINS
  "quelmo.example;supabase.co;supabase.com;accounts.google.com;googleapis.com;push.apple.com;push-apple.com.akadns.net;cloudflare-dns.com;cloudflare.com;revenuecat.com"
  CACHE STRING "Domains that can never be blocked")

list(LENGTH QUELMO_REQUIRED_DOMAINS _required_count)
if(NOT _required_count EQUAL 10)
  message(FATAL_ERROR "QUELMO_REQUIRED_DOMAINS must hold exactly ten domains")
endif()
if(NOT QUELMO_BACKEND_URL MATCHES "^https?://[^/]+")
  message(FATAL_ERROR "QUELMO_BACKEND_URL must be an absolute URL")
endif()

function(_quelmo_string_list out)
  set(items "")
  foreach(v IN LISTS ARGN)
    string(APPEND items "\"${v}\", ")
  endforeach()
  set(${out} "${items}" PARENT_SCOPE)
endfunction()
_quelmo_string_list(QUELMO_REQUIRED_DOMAINS_INIT ${QUELMO_REQUIRED_DOMAINS})
_quelmo_string_list(QUELMO_PASSTHROUGH_DOMAINS_INIT ${QUELMO_PASSTHROUGH_DOMAINS})
_quelmo_string_list(QUELMO_BOOTSTRAP_SERVERS_INIT ${QUELMO_BOOTSTRAP_SERVERS})
list(LENGTH QUELMO_BOOTSTRAP_SERVERS QUELMO_BOOTSTRAP_SERVERS_COUNT)

configure_file(${CMAKE_CURRENT_LIST_DIR}/BuildSettings.h.in
  ${CMAKE_BINARY_DIR}/generated/quelmo/BuildSettings.h @ONLY)
