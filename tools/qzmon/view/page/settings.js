// Camera settings: one field per setter, and the library's answer to the
// last value sent (accepted, refused or failed).
import { post } from './api.js';

const names = { color_camera: 'Colour camera', tof_camera: 'Depth camera', fisheye_cameras: 'Fisheye cameras',
  eyetracking_camera: 'Eye-tracking camera' };

export function buildSettings(container, settings) {
  const groups = new Map();
  for (const setting of settings) {
    if (!groups.has(setting.camera)) {
      const fieldset = document.createElement('fieldset');
      const legend = document.createElement('legend');
      legend.textContent = names[setting.camera] || setting.camera;
      fieldset.append(legend);
      container.append(fieldset);
      groups.set(setting.camera, fieldset);
    }
    const row = document.createElement('div');
    row.className = 'setting';
    row.dataset.setting = setting.name;
    const id = `setting-${setting.name}`;
    const label = document.createElement('label');
    label.htmlFor = id;
    label.textContent = setting.name.slice(setting.camera.length + 1).replace(/_/g, ' ');
    const input = document.createElement('input');
    input.id = id;
    input.type = 'number';
    input.step = setting.type === 'float' ? '0.1' : '1';
    const button = document.createElement('button');
    button.textContent = 'apply';
    const answer = document.createElement('span');
    answer.className = 'answer';
    button.onclick = async () => {
      answer.textContent = '…';
      answer.className = 'answer';
      try {
        const { status, body } = await post(`/api/settings/${setting.name}`, input.value.trim());
        if (status === 200) {
          answer.textContent = `${body.answer}: ${body.detail}`;
          answer.className = `answer ${body.answer}`;
        } else {
          answer.textContent = body.error;
          answer.className = 'answer failed';
        }
      } catch (error) {
        answer.textContent = String(error);
        answer.className = 'answer failed';
      }
    };
    row.append(label, input, button, answer);
    groups.get(setting.camera).append(row);
  }
}
