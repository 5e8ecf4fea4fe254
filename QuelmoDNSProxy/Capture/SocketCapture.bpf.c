// SPDX-License-Identifier: GPL-2.0
// Sends this machine's UDP DNS queries to the proxy at the socket layer: a query's destination is
// rewritten before the packet exists (connect, sendmsg) and the answer's source back to the server
// the program asked (recvmsg, getpeername), so no NAT is undone on the way back and the answer
// never arrives from a foreign address. Each datagram an asker sends to the proxy is noted with its
// sender's owner on its way out (`sent`). Attached to a cgroup v2 by links the daemon holds: they go
// with it, however it ends.
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/in6.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
#include <linux/udp.h>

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

struct bpf_sock_addr_kern {
    struct sockaddr* uaddr;
    __u32 uaddrlen;
} __attribute__((preserve_access_index));

#define AF_INET6 10
#define SOCK_DGRAM 2

#define SLOTS 8

// Set by the loader before the programs are attached: they are loaded once, at the daemon's start.
volatile __u64 netns_cookie = 0;   // the daemon's own network namespace
volatile __u32 exempt_mark = 0;    // the proxy's own queries
volatile __u32 proxy4 = 0;         // the proxy's IPv4 listen address (network order)
volatile __u16 proxy4_port = 0;    // and its port (network order)
volatile __u16 any6_port = 0;      // the proxy's IPv6 port (0: IPv6 left alone)
volatile __u8 any6_wildcard = 0;   // that port is on every IPv6 address, not only ::1
// The proxy's alias ports, one per slot, on every address of their family (network order; 0:
// none, then each family falls back to its one port above).
volatile __u16 alias4_ports[SLOTS] = {};
volatile __u16 alias6_ports[SLOTS] = {};
// The proxy's listening ports (host order).
volatile __u16 own_ports[2 + 2 * SLOTS] = {};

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
    __u32 named; // its sender is in `senders`
    __u32 asks;  // it sent a query in the daemon's namespace: its datagrams to the proxy are told in `sent`
};

struct {
    __uint(type, BPF_MAP_TYPE_SK_STORAGE);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, int);
    __type(value, struct asker);
} askers SEC(".maps");

// Which program a socket's queries came from, written once per socket: the proxy answers a
// datagram that is no DNS message itself and names its sender in the log (the programs never see
// the payload, and the daemon cannot look into other programs' descriptors).
struct sender {
    __u32 pid;
    char program[16];
};

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 4096);
    __type(key, __u64); // the socket's cookie
    __type(value, struct sender);
} senders SEC(".maps");

// Who sent from an address and port, as the proxy sees a datagram's sender: written as each datagram
// of a socket that asks leaves for one of the proxy's ports, in the sender's own context, so the
// proxy tells askers apart by one look-up whatever the machine's sockets. Keyed by the datagram's
// own family (an IPv4 datagram, from an IPv6 socket too, by its mapped address): an IPv4 socket on
// 0.0.0.0:P and an IPv6-only one on [::]:P are two senders. The latest datagram from a key names
// its socket, which is the one the proxy's answer reaches.
struct sent_key {
    struct address from;
    __u16 port; // network order
    __u16 zero;
};

struct sent_by {
    __u32 uid;      // the socket's owner
    __u32 crowding; // that owner sends the proxy more than its share (see `crowding`)
    __u64 cookie;   // the socket's, as `senders` knows it
};

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 16384);
    __type(key, struct sent_key);
    __type(value, struct sent_by);
} sent SEC(".maps");

// How many datagrams each user sent the proxy in the current window of about 134 ms. A user above
// `CROWD_LIMIT` in a window (or in the one before) is crowding: its datagrams wait in a queue of
// their own at the proxy (`steer`), so a flood fills that queue and no other user's. Any program
// asking names now and then stays far below; a burst of a page's names too.
#define CROWD_WINDOW_SHIFT 27
#define CROWD_LIMIT 256

struct rate {
    __u64 window;
    __u32 count;
    __u32 crowding;
};

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 1024);
    __type(key, __u32); // the user
    __type(value, struct rate);
} rates SEC(".maps");

// A device's own addresses (network order; zero: none), by index, kept by the daemon: one of each
// family, and its IPv6 link-local one.
struct device_address {
    __u32 ip4;
    __u32 ip6[4];
    __u32 link6[4];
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

static __always_inline const void* as_number(const void* pointer)
{
    const __u32 zero = 0;
    volatile __u64* slot = bpf_map_lookup_elem(&scratch, &zero);
    if (!slot)
        return 0;
    *slot = (__u64)(unsigned long)pointer;
    return (const void*)(unsigned long)*slot;
}

// The device a socket's datagrams are held to: SO_BINDTODEVICE, else IP(V6)_UNICAST_IF, which
// only the kernel's own socket holds (read where the running kernel has the fields).
static __always_inline __u32 bound_device(struct bpf_sock* sk, int ip6)
{
    if (sk->bound_dev_if)
        return sk->bound_dev_if;
    const struct inet_sock* inet = as_number(sk);
    if (!inet)
        return 0;
    if (ip6) {
        const struct ipv6_pinfo* np = BPF_CORE_READ(inet, pinet6);
        return np ? (__u32)BPF_CORE_READ(np, ucast_oif) : 0;
    }
    return (__u32)BPF_CORE_READ(inet, uc_index);
}

// The scope id a datagram's destination names (sendto to fe80::1%eth0): the kernel keeps that
// device in the route lookup whatever the destination becomes.
static __always_inline __u32 scope_device(struct bpf_sock_addr* ctx)
{
    const struct bpf_sock_addr_kern* kernel = as_number(ctx);
    if (!kernel)
        return 0;
    if (bpf_core_field_exists(kernel->uaddrlen) && BPF_CORE_READ(kernel, uaddrlen) < sizeof(struct sockaddr_in6))
        return 0;
    const struct sockaddr_in6* to = (const struct sockaddr_in6*)BPF_CORE_READ(kernel, uaddr);
    __u32 scope = 0;
    if (!to || bpf_probe_read_kernel(&scope, sizeof scope, &to->sin6_scope_id) != 0)
        return 0;
    return scope;
}

static __always_inline int is_link_local(const struct address* a)
{
    return (a->word[0] & bpf_htonl(0xffc00000)) == bpf_htonl(0xfe800000);
}

// Whether `port` (host order) is one the proxy listens on.
static __always_inline int own_port(__u32 port)
{
#pragma unroll
    for (int i = 0; i < 2 + 2 * SLOTS; ++i) {
        if (own_ports[i] && port == own_ports[i])
            return 1;
    }
    return 0;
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
    return !port || !own_port(port);
}

// Where a query to `server` goes; 0: left alone (to the firewall's table). `scoped`: the
// destination came with the datagram, which may name its device.
static __always_inline int redirect(struct bpf_sock_addr* ctx, struct address* server, int ip6socket, int scoped)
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
    volatile __u16* ports = v4 ? alias4_ports : alias6_ports;
    // Each server its own alias port, told apart on the answer's way back.
    const int by_slot = ports[0] != 0;

    struct address alias = {};
    __u16 alias_port = 0;
    __u32 device = bound_device(sk, ip6socket && !v4);
    if (!device && scoped && !v4 && is_link_local(server))
        device = scope_device(ctx);
    if (device) {
        // Held to a device: only that device's own address stays on this machine.
        struct device_address* own = bpf_map_lookup_elem(&devices, &device);
        if (!own)
            return 0;
        if (v4) {
            if (!own->ip4 || !by_slot)
                return 0;
            mapped(&alias, own->ip4);
        } else {
            // A link-local server's answer comes from the device's link-local address, so the
            // asker sees it with that device's scope, as it asked.
            const __u32* ip6 = is_link_local(server) && (own->link6[0] | own->link6[1] | own->link6[2] | own->link6[3]) ? own->link6 : own->ip6;
            if ((!by_slot && !any6_wildcard) || !(ip6[0] | ip6[1] | ip6[2] | ip6[3]))
                return 0;
            __builtin_memcpy(alias.word, ip6, sizeof alias.word);
            alias_port = any6_port;
        }
    } else if (v4 && by_slot) {
        mapped(&alias, bpf_htonl(0x7f000301)); // 127.0.3.1: an address only the proxy uses
    } else if (v4) {
        mapped(&alias, proxy4);
        alias_port = proxy4_port;
    } else {
        alias.word[3] = bpf_htonl(1);
        alias_port = any6_port;
    }

    int chosen = -1;
#pragma unroll
    for (int i = 0; i < SLOTS; ++i) {
        struct slot* s = &asker->slots[i];
        if (!s->used || chosen >= 0 || !same(&s->alias, &alias))
            continue;
        if (by_slot ? s->server_port == server_port && same(&s->server, server) : s->alias_port == alias_port)
            chosen = i;
    }
    const int taken = chosen < 0;
    if (taken)
        chosen = asker->next++ % SLOTS;
    if (chosen < 0 || chosen >= SLOTS)
        return 0;
    if (by_slot)
        alias_port = ports[chosen] ? ports[chosen] : ports[0];
    struct slot* s = &asker->slots[chosen];
    if (!asker->named) {
        asker->named = 1;
        const __u64 cookie = bpf_get_socket_cookie(ctx);
        struct sender who = {(__u32)(bpf_get_current_pid_tgid() >> 32)};
        bpf_get_current_comm(who.program, sizeof who.program);
        bpf_map_update_elem(&senders, &cookie, &who, BPF_ANY);
    }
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

// A socket that asks in the daemon's namespace: what it sends to the proxy is told in `sent`.
static __always_inline void note_asker(struct bpf_sock_addr* ctx)
{
    struct asker* asker = ctx->sk ? bpf_sk_storage_get(&askers, ctx->sk, 0, BPF_SK_STORAGE_GET_F_CREATE) : 0;
    if (asker)
        asker->asks = 1;
}

static __always_inline int query4(struct bpf_sock_addr* ctx)
{
    if (!is_query(ctx))
        return 1;
    note_asker(ctx);
    struct address to;
    mapped(&to, ctx->user_ip4);
    // IPv4 on an IPv6 socket (a mapped address) goes through here too.
    if (redirect(ctx, &to, ctx->sk && ctx->sk->family == AF_INET6, 0))
        ctx->user_ip4 = to.word[3];
    return 1;
}

static __always_inline int query6(struct bpf_sock_addr* ctx, int scoped)
{
    if (!is_query(ctx))
        return 1;
    note_asker(ctx);
    struct address to = {{ctx->user_ip6[0], ctx->user_ip6[1], ctx->user_ip6[2], ctx->user_ip6[3]}};
    if (redirect(ctx, &to, 1, scoped)) {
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
int connect6(struct bpf_sock_addr* ctx) { return query6(ctx, 0); }
SEC("cgroup/sendmsg4")
int sendmsg4(struct bpf_sock_addr* ctx) { return query4(ctx); }
SEC("cgroup/sendmsg6")
int sendmsg6(struct bpf_sock_addr* ctx) { return query6(ctx, 1); }
SEC("cgroup/recvmsg4")
int recvmsg4(struct bpf_sock_addr* ctx) { return answer4(ctx); }
SEC("cgroup/recvmsg6")
int recvmsg6(struct bpf_sock_addr* ctx) { return answer6(ctx); }
SEC("cgroup/getpeername4")
int getpeername4(struct bpf_sock_addr* ctx) { return answer4(ctx); }
SEC("cgroup/getpeername6")
int getpeername6(struct bpf_sock_addr* ctx) { return answer6(ctx); }

// A UDP datagram's sender as `sent` keys it, and its destination port (network order); 0 when
// the packet is no whole UDP datagram.
static __always_inline int datagram_ends(struct __sk_buff* skb, struct sent_key* key, __u16* to)
{
    struct udphdr udp;
    if (skb->protocol == bpf_htons(ETH_P_IP)) {
        struct iphdr ip;
        if (bpf_skb_load_bytes_relative(skb, 0, &ip, sizeof ip, BPF_HDR_START_NET) != 0 || ip.protocol != IPPROTO_UDP ||
            (ip.frag_off & bpf_htons(0x1fff)))
            return 0;
        if (bpf_skb_load_bytes_relative(skb, ip.ihl * 4, &udp, sizeof udp, BPF_HDR_START_NET) != 0)
            return 0;
        mapped(&key->from, ip.saddr);
    } else if (skb->protocol == bpf_htons(ETH_P_IPV6)) {
        struct ipv6hdr ip;
        if (bpf_skb_load_bytes_relative(skb, 0, &ip, sizeof ip, BPF_HDR_START_NET) != 0 || ip.nexthdr != IPPROTO_UDP)
            return 0;
        if (bpf_skb_load_bytes_relative(skb, sizeof ip, &udp, sizeof udp, BPF_HDR_START_NET) != 0)
            return 0;
        __builtin_memcpy(key->from.word, &ip.saddr, sizeof key->from.word);
    } else {
        return 0;
    }
    key->port = udp.source;
    *to = udp.dest;
    return 1;
}

// Whether `uid` sends the proxy more than its share now; counts this datagram.
static __always_inline __u32 crowding(__u32 uid)
{
    const __u64 window = bpf_ktime_get_ns() >> CROWD_WINDOW_SHIFT;
    struct rate* rate = bpf_map_lookup_elem(&rates, &uid);
    if (!rate) {
        const struct rate first = {window, 1, 0};
        bpf_map_update_elem(&rates, &uid, &first, BPF_NOEXIST);
        return 0;
    }
    if (rate->window != window) {
        // Counted loosely across CPUs: a flood is far above the limit.
        rate->crowding = rate->window + 1 == window && rate->count > CROWD_LIMIT;
        rate->window = window;
        rate->count = 0;
    }
    __sync_fetch_and_add(&rate->count, 1);
    return rate->crowding || rate->count > CROWD_LIMIT;
}

// Every datagram leaving a socket of this cgroup; only those of a socket that asked, to one of
// the proxy's ports, are noted. It never drops anything.
SEC("cgroup_skb/egress")
int sending(struct __sk_buff* skb)
{
    struct bpf_sock* sk = skb->sk;
    if (!sk)
        return 1;
    sk = bpf_sk_fullsock(sk);
    if (!sk || sk->type != SOCK_DGRAM || sk->protocol != IPPROTO_UDP)
        return 1;
    const struct asker* asker = bpf_sk_storage_get(&askers, sk, 0, 0);
    if (!asker || !asker->asks)
        return 1;
    struct sent_key key = {};
    __u16 to = 0;
    if (!datagram_ends(skb, &key, &to) || !own_port(bpf_ntohs(to)))
        return 1;
    const __u32 uid = bpf_get_socket_uid(skb);
    const struct sent_by by = {uid, crowding(uid), bpf_get_socket_cookie(skb)};
    bpf_map_update_elem(&sent, &key, &by, BPF_ANY);
    return 1;
}

// Which of a proxy port's two sockets (SO_REUSEPORT, in the order they were bound) a datagram
// arriving there waits in: 0, everyone's; 1, the crowd's, for a sender crowding the proxy and for
// one nothing was noted of (a socket outside the capture, or one that never asked port 53 and
// sends to the proxy's ports directly). The proxy reads both queues in turn: however fast the
// crowd sends, only its own queue overflows.
SEC("socket")
int steer(struct __sk_buff* skb)
{
    struct sent_key key = {};
    __u16 to = 0;
    if (!datagram_ends(skb, &key, &to))
        return 1;
    const struct sent_by* by = bpf_map_lookup_elem(&sent, &key);
    return by && !by->crowding ? 0 : 1;
}

char LICENSE[] SEC("license") = "GPL";
