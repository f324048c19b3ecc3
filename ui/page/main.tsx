import { render } from 'preact';

import '../style/index.css';
import { App } from './app/App';

const root = document.getElementById('root');
if (!root) throw new Error('Missing root element');
render(<App />, root);
