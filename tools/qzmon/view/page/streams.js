// The table of every stream: state, rate, sequence and drops from the
// library's statistics, the latest sample in brief, with start and stop
// buttons.
import { post } from './api.js';

export class StreamTable {
  constructor(body, streams) {
    this.rows = new Map();
    for (const stream of streams) {
      const tr = document.createElement('tr');
      tr.dataset.stem = stream.stem;
      tr.innerHTML = '<td class="name"></td><td class="state stopped">stopped</td><td class="num rate"></td><td class="value"></td>' +
        '<td class="num sequence"></td><td class="num dropped"></td><td class="actions"></td><td class="answer"></td>';
      tr.querySelector('.name').textContent = stream.name;
      const actions = tr.querySelector('.actions');
      let config = null;
      if (stream.config) {
        config = document.createElement('input');
        config.placeholder = 'configuration text';
        config.className = 'config';
        actions.append(config, ' ');
      }
      for (const action of ['start', 'stop']) {
        const button = document.createElement('button');
        button.textContent = action;
        button.className = action;
        button.onclick = () => this.request(tr, stream.stem, action, config ? config.value : '');
        actions.append(button, ' ');
      }
      body.append(tr);
      this.rows.set(stream.stem, tr);
    }
  }

  async request(tr, stem, action, config) {
    const answer = tr.querySelector('.answer');
    answer.textContent = '…';
    answer.className = 'answer';
    try {
      const { status, body } = await post(`/api/streams/${stem}/${action}`, action === 'start' ? config : '');
      const ok = status === 200 && body.ok;
      answer.textContent = status === 200 ? `${action} ${ok ? 'done' : 'failed'} (${body.result})` : body.error;
      answer.className = `answer ${ok ? 'ok' : 'failed'}`;
    } catch (error) {
      answer.textContent = String(error);
      answer.className = 'answer failed';
    }
  }

  update(streams) {
    for (const s of streams) {
      const tr = this.rows.get(s.stem);
      if (!tr) continue;
      const state = tr.querySelector('.state');
      state.textContent = s.started ? (s.has_data ? 'running' : 'started, no data') : 'stopped';
      state.className = `state ${s.started ? 'running' : 'stopped'}`;
      tr.querySelector('.rate').textContent = s.started ? s.rate.toFixed(1) : '';
      tr.querySelector('.value').textContent = s.started && s.value ? s.value : '';
      tr.querySelector('.sequence').textContent = s.sequence;
      tr.querySelector('.dropped').textContent = s.dropped;
    }
  }
}
