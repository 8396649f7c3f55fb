// A small local network for flows between copies that must find each other
// by real broadcasts: one network namespace per copy, each joined by a veth
// pair to a bridge in the session's own namespace, where the flow runs and
// reaches every copy's WebKitWebDriver over the bridge. Needs root and runs
// only inside the isolated display session (whose mount namespace is its
// own, so the namespace files live on a tmpfs that goes with the session).
// Nothing is routed anywhere else: the bridge is the only way out of each
// namespace, and the session's namespace has no other link but loopback.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';

function ip(...args) {
  const r = spawnSync('ip', args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`ip ${args.join(' ')}: ${r.stderr.trim() || `exit ${r.status}`}`);
  return r.stdout;
}

// Whether /run is a private mount here (so a tmpfs on /run/netns stays ours).
function runIsPrivate() {
  const lines = fs.readFileSync('/proc/self/mountinfo', 'utf8').split('\n');
  let best = null;
  for (const line of lines) {
    const fields = line.split(' ');
    const mountPoint = fields[4];
    const holds = mountPoint === '/' || mountPoint === '/run/netns' || '/run/netns'.startsWith(`${mountPoint}/`);
    if (!mountPoint || !holds) continue;
    if (!best || mountPoint.length > best.mountPoint.length) best = { mountPoint, line };
  }
  return best !== null && !/ shared:\d+/.test(best.line);
}

// Makes `count` hosts at `${prefix}.1`, `${prefix}.2`, ... with the bridge at
// `${prefix}.254`. Answers {hosts: [{netns, address, launcher}], bridgeAddress,
// remove()}; remove() takes down everything it made, also after a failure.
export function makeLan(count, { prefix = '10.77.0', tag = String(process.pid) } = {}) {
  if (!process.env.QF_ISOLATED_DISPLAY) throw new Error('makeLan runs only inside the isolated display session');
  const made = { mount: false, namespaces: [], links: [] };
  const remove = () => {
    for (const netns of made.namespaces.splice(0).reverse()) {
      spawnSync('ip', ['netns', 'del', netns]);
    }
    for (const link of made.links.splice(0).reverse()) spawnSync('ip', ['link', 'del', link]);
    if (made.mount) {
      spawnSync('umount', ['/run/netns']);
      made.mount = false;
    }
  };
  try {
    if (runIsPrivate()) {
      fs.mkdirSync('/run/netns', { recursive: true });
      const r = spawnSync('mount', ['-t', 'tmpfs', '-o', 'size=1m,mode=755', 'qf-lan', '/run/netns'], { encoding: 'utf8' });
      if (r.status !== 0) throw new Error(`mount tmpfs on /run/netns: ${r.stderr.trim()}`);
      made.mount = true;
    }
    const bridge = `qfbr${tag}`;
    const bridgeAddress = `${prefix}.254`;
    ip('link', 'add', bridge, 'type', 'bridge', 'forward_delay', '0');
    made.links.push(bridge);
    ip('addr', 'add', `${bridgeAddress}/24`, 'dev', bridge);
    ip('link', 'set', bridge, 'up');
    const hosts = [];
    for (let i = 1; i <= count; i++) {
      const netns = `qf-lan-${tag}-${i}`;
      const outside = `qfv${tag}h${i}`;
      const inside = `qfv${tag}n${i}`;
      const address = `${prefix}.${i}`;
      ip('netns', 'add', netns);
      made.namespaces.push(netns);
      ip('link', 'add', outside, 'type', 'veth', 'peer', 'name', inside);
      made.links.push(outside);
      ip('link', 'set', inside, 'netns', netns);
      ip('link', 'set', outside, 'master', bridge);
      ip('link', 'set', outside, 'up');
      ip('-n', netns, 'link', 'set', 'lo', 'up');
      ip('-n', netns, 'addr', 'add', `${address}/24`, 'dev', inside);
      ip('-n', netns, 'link', 'set', inside, 'up');
      // A default route, so that the limited broadcast 255.255.255.255 has a
      // way out (through the bridge, to the other hosts).
      ip('-n', netns, 'route', 'add', 'default', 'via', bridgeAddress);
      hosts.push({ netns, address, launcher: ['ip', 'netns', 'exec', netns] });
    }
    return { hosts, bridgeAddress, remove };
  } catch (error) {
    remove();
    throw error;
  }
}
