// SPDX-License-Identifier: GPL-2.0
// Sends this machine's UDP DNS queries to the proxy at the socket layer: a query's destination is
// rewritten before the packet exists (connect, sendmsg) and the answer's source back to the server
// the program asked (recvmsg, getpeername), so no NAT is undone on the way back and the answer
// never arrives from a foreign address. Attached to a cgroup v2 by links the daemon holds: they go
// with it, however it ends.
#include <linux/bpf.h>
#include <linux/in.h>
#include <linux/in6.h>

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

// Only the fields read here, placed by the kernel's own type information when loaded.
struct ipv6_pinfo {
    int ucast_oif;
} __attribute__((preserve_access_index));

struct inet_sock {
    struct ipv6_pinfo* pinet6;
    int uc_index;
} __attribute__((preserve_access_index));

#define AF_INET6 10
#define SOCK_DGRAM 2

#define SLOTS 8

// Set by the loader before the programs are attached: they are loaded once, at the daemon's start.
volatile __u64 netns_cookie = 0;   // the daemon's own network namespace
volatile __u32 exempt_mark = 0;    // the proxy's own queries
volatile __u32 proxy4 = 0;         // the proxy's IPv4 listen address (network order)
volatile __u16 proxy4_port = 0;    // and its port (network order)
volatile __u16 any4_port = 0;      // the proxy's port on every IPv4 address (0: none)
volatile __u16 any6_port = 0;      // the proxy's IPv6 port (0: IPv6 left alone)
volatile __u8 any6_wildcard = 0;   // that port is on every IPv6 address, not only ::1
volatile __u16 alias6_ports[SLOTS] = {}; // the proxy's further ports on ::1 (0: none)
volatile __u16 own_ports[3 + SLOTS] = {}; // the proxy's listening ports (host order): its replies

// 16 bytes per address; IPv4 as ::ffff:a.b.c.d, as an IPv6 socket sees it.
struct address {
    __u32 word[4];
};

struct slot {
    struct address server; // what the asker sent to
    struct address alias;  // where it went instead
    __u16 server_port;
    __u16 alias_port;
    __u32 used;
};

struct asker {
    struct slot slots[SLOTS];
    __u32 next;
};

struct {
    __uint(type, BPF_MAP_TYPE_SK_STORAGE);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, int);
    __type(value, struct asker);
} askers SEC(".maps");

// A device's own addresses (network order; zero: none), by index, kept by the daemon.
struct device_address {
    __u32 ip4;
    __u32 ip6[4];
};

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 256);
    __type(key, __u32);
    __type(value, struct device_address);
} devices SEC(".maps");

static __always_inline int same(const struct address* a, const struct address* b)
{
    return a->word[0] == b->word[0] && a->word[1] == b->word[1] && a->word[2] == b->word[2] && a->word[3] == b->word[3];
}

static __always_inline void mapped(struct address* a, __u32 ip4)
{
    a->word[0] = 0;
    a->word[1] = 0;
    a->word[2] = bpf_htonl(0xffff);
    a->word[3] = ip4;
}

static __always_inline int is_mapped(const struct address* a)
{
    return a->word[0] == 0 && a->word[1] == 0 && a->word[2] == bpf_htonl(0xffff);
}

static __always_inline int is_loopback(const struct address* a)
{
    if (is_mapped(a))
        return (bpf_ntohl(a->word[3]) >> 24) == 127;
    return a->word[0] == 0 && a->word[1] == 0 && a->word[2] == 0 && a->word[3] == bpf_htonl(1);
}

// The socket's kernel address as a plain number, which the kernel's reads below take: the
// verifier allows no arithmetic on a socket pointer, and passing it through a map (with
// CAP_PERFMON) gives it back as a number.
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u64);
} scratch SEC(".maps");

// The device a socket's datagrams are held to: SO_BINDTODEVICE, else IP(V6)_UNICAST_IF, which
// only the kernel's own socket holds (read where the running kernel has the fields).
static __always_inline __u32 bound_device(struct bpf_sock* sk, int ip6)
{
    if (sk->bound_dev_if)
        return sk->bound_dev_if;
    const __u32 zero = 0;
    volatile __u64* slot = bpf_map_lookup_elem(&scratch, &zero);
    if (!slot)
        return 0;
    *slot = (__u64)(unsigned long)sk;
    const struct inet_sock* inet = (const struct inet_sock*)(unsigned long)*slot;
    if (ip6) {
        const struct ipv6_pinfo* np = BPF_CORE_READ(inet, pinet6);
        return np ? (__u32)BPF_CORE_READ(np, ucast_oif) : 0;
    }
    return (__u32)BPF_CORE_READ(inet, uc_index);
}

// Whether this socket's datagrams to `to` are a query of this machine's to bring to the proxy.
static __always_inline int is_query(struct bpf_sock_addr* ctx)
{
    if (ctx->type != SOCK_DGRAM || ctx->protocol != IPPROTO_UDP)
        return 0;
    if (ctx->user_port != bpf_htons(53))
        return 0;
    if (bpf_get_netns_cookie(ctx) != netns_cookie)
        return 0;
    struct bpf_sock* sk = ctx->sk;
    if (!sk || sk->mark == exempt_mark)
        return 0;
    const __u32 port = sk->src_port;
    if (!port)
        return 1;
#pragma unroll
    for (int i = 0; i < 3 + SLOTS; ++i) {
        if (own_ports[i] && port == own_ports[i])
            return 0;
    }
    return 1;
}

// Where a query to `server` goes; 0: left alone (to the firewall's table).
static __always_inline int redirect(struct bpf_sock_addr* ctx, struct address* server, int ip6socket)
{
    struct bpf_sock* sk = ctx->sk;
    if (!sk || is_loopback(server))
        return 0;
    const int v4 = is_mapped(server);
    if (!v4 && !any6_port)
        return 0;
    struct asker* asker = bpf_sk_storage_get(&askers, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
    if (!asker)
        return 0;
    const __u16 server_port = (__u16)ctx->user_port;

    struct address alias = {};
    __u16 alias_port = 0;
    int by_slot = 0; // each server its own alias, told apart on the answer's way back
    const __u32 device = bound_device(sk, ip6socket && !v4);
    if (device) {
        // Held to a device: only that device's own address stays on this machine.
        struct device_address* own = bpf_map_lookup_elem(&devices, &device);
        if (!own)
            return 0;
        if (v4) {
            if (!own->ip4 || !any4_port)
                return 0;
            mapped(&alias, own->ip4);
            alias_port = any4_port;
        } else {
            if (!any6_wildcard || !(own->ip6[0] | own->ip6[1] | own->ip6[2] | own->ip6[3]))
                return 0;
            __builtin_memcpy(alias.word, own->ip6, sizeof alias.word);
            alias_port = any6_port;
        }
    } else if (v4 && any4_port) {
        by_slot = 1;
    } else if (v4) {
        mapped(&alias, proxy4);
        alias_port = proxy4_port;
    } else if (alias6_ports[0]) {
        by_slot = 1;
    } else {
        alias.word[3] = bpf_htonl(1);
        alias_port = any6_port;
    }

    int chosen = -1;
#pragma unroll
    for (int i = 0; i < SLOTS; ++i) {
        struct slot* s = &asker->slots[i];
        if (!s->used || chosen >= 0)
            continue;
        if (by_slot) {
            // Slot i's own alias: 127.0.3.(i+1) on the port on every IPv4 address, or ::1 on
            // the i-th further IPv6 port.
            struct address own = {};
            __u16 own_port;
            if (v4) {
                mapped(&own, bpf_htonl(0x7f000301 + i));
                own_port = any4_port;
            } else {
                own.word[3] = bpf_htonl(1);
                own_port = alias6_ports[i];
            }
            if (same(&s->server, server) && s->server_port == server_port && same(&s->alias, &own) && s->alias_port == own_port)
                chosen = i;
        } else if (same(&s->alias, &alias) && s->alias_port == alias_port) {
            chosen = i;
        }
    }
    if (chosen < 0)
        chosen = asker->next++ % SLOTS;
    if (chosen < 0 || chosen >= SLOTS)
        return 0;
    if (by_slot) {
        if (v4) {
            mapped(&alias, bpf_htonl(0x7f000301 + chosen));
            alias_port = any4_port;
        } else {
            alias.word[3] = bpf_htonl(1);
            alias_port = alias6_ports[chosen];
            if (!alias_port)
                alias_port = any6_port;
        }
    }
    struct slot* s = &asker->slots[chosen];
    s->server = *server;
    s->server_port = server_port;
    s->alias = alias;
    s->alias_port = alias_port;
    s->used = 1;
    *server = alias;
    ctx->user_port = alias_port;
    return 1;
}

// The server an answer from `from` stands for; 0: none (left as it is).
static __always_inline int restore(struct bpf_sock_addr* ctx, struct address* from)
{
    if (ctx->type != SOCK_DGRAM || ctx->protocol != IPPROTO_UDP || !ctx->sk)
        return 0;
    struct asker* asker = bpf_sk_storage_get(&askers, ctx->sk, 0, 0);
    if (!asker)
        return 0;
    const __u16 port = (__u16)ctx->user_port;
#pragma unroll
    for (int i = 0; i < SLOTS; ++i) {
        struct slot* s = &asker->slots[i];
        if (s->used && s->alias_port == port && same(&s->alias, from)) {
            *from = s->server;
            ctx->user_port = s->server_port;
            return 1;
        }
    }
    return 0;
}

static __always_inline int query4(struct bpf_sock_addr* ctx)
{
    if (!is_query(ctx))
        return 1;
    struct address to;
    mapped(&to, ctx->user_ip4);
    // IPv4 on an IPv6 socket (a mapped address) goes through here too.
    if (redirect(ctx, &to, ctx->sk && ctx->sk->family == AF_INET6))
        ctx->user_ip4 = to.word[3];
    return 1;
}

static __always_inline int query6(struct bpf_sock_addr* ctx)
{
    if (!is_query(ctx))
        return 1;
    struct address to = {{ctx->user_ip6[0], ctx->user_ip6[1], ctx->user_ip6[2], ctx->user_ip6[3]}};
    if (redirect(ctx, &to, 1)) {
        ctx->user_ip6[0] = to.word[0];
        ctx->user_ip6[1] = to.word[1];
        ctx->user_ip6[2] = to.word[2];
        ctx->user_ip6[3] = to.word[3];
    }
    return 1;
}

static __always_inline int answer4(struct bpf_sock_addr* ctx)
{
    struct address from;
    mapped(&from, ctx->user_ip4);
    if (restore(ctx, &from))
        ctx->user_ip4 = from.word[3];
    return 1;
}

static __always_inline int answer6(struct bpf_sock_addr* ctx)
{
    struct address from = {{ctx->user_ip6[0], ctx->user_ip6[1], ctx->user_ip6[2], ctx->user_ip6[3]}};
    if (restore(ctx, &from)) {
        ctx->user_ip6[0] = from.word[0];
        ctx->user_ip6[1] = from.word[1];
        ctx->user_ip6[2] = from.word[2];
        ctx->user_ip6[3] = from.word[3];
    }
    return 1;
}

SEC("cgroup/connect4")
int connect4(struct bpf_sock_addr* ctx) { return query4(ctx); }
SEC("cgroup/connect6")
int connect6(struct bpf_sock_addr* ctx) { return query6(ctx); }
SEC("cgroup/sendmsg4")
int sendmsg4(struct bpf_sock_addr* ctx) { return query4(ctx); }
SEC("cgroup/sendmsg6")
int sendmsg6(struct bpf_sock_addr* ctx) { return query6(ctx); }
SEC("cgroup/recvmsg4")
int recvmsg4(struct bpf_sock_addr* ctx) { return answer4(ctx); }
SEC("cgroup/recvmsg6")
int recvmsg6(struct bpf_sock_addr* ctx) { return answer6(ctx); }
SEC("cgroup/getpeername4")
int getpeername4(struct bpf_sock_addr* ctx) { return answer4(ctx); }
SEC("cgroup/getpeername6")
int getpeername6(struct bpf_sock_addr* ctx) { return answer6(ctx); }

char LICENSE[] SEC("license") = "GPL";
