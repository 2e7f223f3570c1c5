# A connection plugin for the fleet tests: a simulated host is a root
# directory on the control node whose "init" process (started by
# fleet_lib.sh's mkhost) holds the host's own mount and pid namespaces.
# Commands run in those namespaces, in that root (nsenter); files are
# copied through a command on the host, so they land in its mounts.  A host
# whose init is gone is unreachable, as a machine that does not answer.
from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = '''
    name: kavelhost
    short_description: A simulated host of the fleet tests
    description:
        - Runs commands in the mount and pid namespaces and the root of the
          host's init process, whose id stands in init.pid beside the root.
    options:
      remote_addr:
        description: The root directory of the host.
        default: inventory_hostname
        vars:
            - name: inventory_hostname
            - name: ansible_host
'''

import os
import shlex
import subprocess

from ansible.errors import AnsibleConnectionFailure, AnsibleError
from ansible.plugins.connection import ConnectionBase


class Connection(ConnectionBase):
    transport = 'kavelhost'
    has_pipelining = True
    has_tty = False
    default_user = 'root'

    def __init__(self, play_context, new_stdin, *args, **kwargs):
        super(Connection, self).__init__(play_context, new_stdin, *args, **kwargs)
        self.pid = None

    def _connect(self):
        if not self._connected:
            root = self.get_option('remote_addr')
            pidfile = os.path.join(os.path.dirname(root.rstrip('/')), 'init.pid')
            try:
                with open(pidfile) as f:
                    pid = int(f.read().strip())
                os.kill(pid, 0)
            except (OSError, ValueError) as e:
                raise AnsibleConnectionFailure('the host %s does not answer: %s' % (root, e))
            self.pid = pid
            self._connected = True
            # KAVELHOST_LOG: one line per task that reached a host.
            log = os.environ.get('KAVELHOST_LOG')
            if log:
                with open(log, 'a') as f:
                    f.write('%s\n' % os.path.basename(os.path.dirname(root.rstrip('/'))))
        return self

    def _run(self, cmd, in_data=None):
        argv = ['nsenter', '-t', str(self.pid), '-p', '-m', '-r', '-w', '/bin/sh', '-c', cmd]
        p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = p.communicate(in_data or b'')
        return p.returncode, out, err

    def exec_command(self, cmd, in_data=None, sudoable=False):
        super(Connection, self).exec_command(cmd, in_data=in_data, sudoable=sudoable)
        self._connect()
        return self._run(cmd, in_data)

    def put_file(self, in_path, out_path):
        super(Connection, self).put_file(in_path, out_path)
        self._connect()
        with open(in_path, 'rb') as f:
            data = f.read()
        rc, out, err = self._run('cat > %s' % shlex.quote(out_path), data)
        if rc != 0:
            raise AnsibleError('cannot put %s to %s: %s' % (in_path, out_path, err.decode(errors='replace')))

    def fetch_file(self, in_path, out_path):
        super(Connection, self).fetch_file(in_path, out_path)
        self._connect()
        rc, out, err = self._run('cat %s' % shlex.quote(in_path))
        if rc != 0:
            raise AnsibleError('cannot fetch %s: %s' % (in_path, err.decode(errors='replace')))
        with open(out_path, 'wb') as f:
            f.write(out)

    def close(self):
        self._connected = False
